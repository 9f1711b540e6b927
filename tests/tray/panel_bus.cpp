/*
 * Plays the panel's side of the tray protocol, with the watcher object and the panel's client
 * calls on one connection. The constructor exports the watcher object, and start_watcher() and
 * stop_watcher() take and give up the bus name under which items look for it. Registrations and
 * signals arrive as callbacks from the main loop and land in registrations_ and signals_, so a
 * test sees them after it has pumped the loop. property(), menu_layout() and menu_click() go
 * through call(), which runs that loop itself; name_owner() blocks, since the bus answers it and
 * not the item.
 */
#include "tray/panel_bus.hpp"

#include <gtest/gtest.h>

namespace vantrelo::testing {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// GDBus checks incoming calls against this description before the handlers below run, so they can
// unpack the arguments without testing the types.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

}  // namespace

// TRUE adds type annotations, so an unsigned 5 prints as "uint32 5" and can be told from a signed
// one.
std::string Variant::print() const {
  if (!v) return "(none)";
  gchar* text = g_variant_print(v, TRUE);
  std::string out = text;
  g_free(text);
  return out;
}

PanelBus::PanelBus() {
  GError* error = nullptr;
  // A connection made from the address, not the process's shared one from g_bus_get_sync: the
  // panel gets a unique name of its own, and an item in the same process is a separate peer to it.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address)
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  g_free(address);
  // Whichever of the two steps failed has filled `error`. conn_ stays null then, which the
  // destructor checks.
  if (!conn_) {
    ADD_FAILURE() << "no session bus: " << error->message;
    g_error_free(error);
    return;
  }
  // Parsed once and shared by later PanelBus objects; what belongs to one object reaches the
  // handlers through `data`.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection* conn, const char* sender, const char*, const char*, const char* method,
          GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<PanelBus*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
          const char* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          // Appended without looking for duplicates: an item that registers again after a restart
          // of the watcher adds a second entry, so a growing list shows the new registration. The
          // strings are copied, as `service` points into `params`.
          self->registrations_.push_back({service, sender});
          g_dbus_connection_emit_signal(
              conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
              "StatusNotifierItemRegistered", g_variant_new("(s)", service), nullptr);
        }
        // Both methods return nothing, but the caller still needs a reply or it would wait for its
        // timeout. A host's registration gets the same empty reply and is not recorded.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      +[](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
          gpointer data) -> GVariant* {
        auto* self = static_cast<PanelBus*>(data);
        std::string_view n = name;
        // True without a registered host, because this object plays the host as well.
        if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (n == "ProtocolVersion") return g_variant_new_int32(0);
        // The property left over is RegisteredStatusNotifierItems. The builder is given its type
        // up front, so an empty list still ends as a valid "as".
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        for (const auto& r : self->registrations_)
          g_variant_builder_add(&items, "s", r.service.c_str());
        return g_variant_builder_end(&items);
      },
      nullptr,
      {}};
  // Exported before the name is requested, so the object can answer as soon as the name shows up
  // on the bus. It stays exported across stop_watcher().
  object_id_ = g_dbus_connection_register_object(
      conn_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
}

// Gives back the name, the subscription and the object, whose callbacks hold `this`, before the
// connection closes. A test may end with the watcher still running, hence the check of own_id_.
PanelBus::~PanelBus() {
  if (!conn_) return;
  if (own_id_) g_bus_unown_name(own_id_);
  if (signal_sub_) g_dbus_connection_signal_unsubscribe(conn_, signal_sub_);
  g_dbus_connection_unregister_object(conn_, object_id_);
  g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  g_object_unref(conn_);
}

void PanelBus::start_watcher() {
  // Zero means that no name request is held, so a second start without a stop fails here.
  ASSERT_EQ(own_id_, 0u);
  // Still true from an earlier start; left so, the wait below would end before the bus has granted
  // the name again.
  owned_ = false;
  own_id_ = g_bus_own_name_on_connection(
      conn_, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, gpointer data) {
        static_cast<PanelBus*>(data)->owned_ = true;
      },
      nullptr, this, nullptr);
  ASSERT_TRUE(pump_until([this] { return owned_; }));
}

void PanelBus::stop_watcher() {
  ASSERT_NE(own_id_, 0u);
  g_bus_unown_name(own_id_);
  own_id_ = 0;
  // Giving up the name takes effect at the bus, so wait until it reports no owner; a start right
  // after this is then a real reappearance.
  ASSERT_TRUE(pump_until([this] { return name_owner(kWatcherName).empty(); }));
}

Variant PanelBus::call(const std::string& dest, const std::string& path, const std::string& iface,
                       const std::string& method, GVariant* params, std::string* error) {
  // Lives on the stack and is filled by the callback, which is sound because the loop below does
  // not return before `done` is set.
  struct Pending {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } pending;
  // The null reply type accepts a reply of whatever signature, so callers unpack it according to
  // the method they called.
  g_dbus_connection_call(
      conn_, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), params, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* e = nullptr;
        // The reply comes with a reference of its own, which the returned Variant takes over; on
        // failure it is null and `e` is set.
        p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
        if (e) {
          p->error = e->message;
          g_error_free(e);
        }
        p->done = true;
      },
      &pending);
  // The call's own timeout ends it, so this always finishes.
  while (!pending.done) g_main_context_iteration(nullptr, TRUE);
  // Also written on success, where it clears an old text to "".
  if (error) *error = pending.error;
  return Variant(pending.reply);
}

Variant PanelBus::property(const std::string& dest, const std::string& path,
                           const std::string& iface, const std::string& name) {
  std::string error;
  Variant reply = call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", iface.c_str(), name.c_str()), &error);
  if (!reply) {
    ADD_FAILURE() << "property " << name << ": " << error;
    return {};
  }
  // Get wraps the value in a variant, "(v)". Unpacking gives a new reference to the inner value,
  // which the returned Variant owns, so callers see the bare property.
  GVariant* inner = nullptr;
  g_variant_get(reply.v, "(v)", &inner);
  return Variant(inner);
}

std::string PanelBus::name_owner(const std::string& name) {
  // A name without an owner comes back as an error, which gives a null reply and so "". Other
  // failures look the same to the caller.
  GVariant* reply = g_dbus_connection_call_sync(
      conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return "";
  const char* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string out = owner;
  g_variant_unref(reply);
  return out;
}

std::vector<MenuEntry> PanelBus::menu_layout(const std::string& dest, const std::string& path) {
  std::string error;
  // Asks from the root, id 0, to full depth, -1, with an empty name list for all properties. The
  // loop below keeps the root's direct children.
  Variant reply = call(dest, path, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &error);
  std::vector<MenuEntry> out;
  if (!reply) {
    ADD_FAILURE() << "GetLayout: " << error;
    return out;
  }
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply.v, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // The children come as an array of variants, so each one has to be unboxed before its fields
    // can be read.
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &entry.id, &props, nullptr);
    const char* text = nullptr;
    // A menu may leave out properties that have their default value. A failed lookup writes
    // nothing, so the defaults of MenuEntry stand: type "standard", empty label, enabled.
    if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
    if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
    // A gboolean is an int, wider than bool, so the lookup needs a variable of its own and must
    // not write into entry.enabled directly.
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled;
    // A list of key combinations, each a list of keys: Ctrl+Shift+X arrives as {{"Control",
    // "Shift", "X"}}.
    if (GVariant* shortcut = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"))) {
      for (gsize k = 0; k < g_variant_n_children(shortcut); ++k) {
        GVariant* keys = g_variant_get_child_value(shortcut, k);
        gsize n = 0;
        // The array is ours to free but the strings still belong to `keys`, so they are copied
        // before both are released.
        const gchar** strv = g_variant_get_strv(keys, &n);
        entry.shortcut.emplace_back(strv, strv + n);
        g_free(strv);
        g_variant_unref(keys);
      }
      g_variant_unref(shortcut);
    }
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    out.push_back(std::move(entry));
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return out;
}

// True means that the item answered the event. What the click sets off may come later, so callers
// wait for the effect itself.
bool PanelBus::menu_click(const std::string& dest, const std::string& path, int id) {
  std::string error;
  Variant reply = call(dest, path, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), &error);
  EXPECT_TRUE(reply) << "Event: " << error;
  return static_cast<bool>(reply);
}

void PanelBus::count_item_signals(const std::string& sender) {
  if (signal_sub_) g_dbus_connection_signal_unsubscribe(conn_, signal_sub_);
  // Counting starts from zero on each call, and the old subscription is dropped first so that no
  // signal is counted twice.
  signals_.clear();
  signal_sub_ = g_dbus_connection_signal_subscribe(
      conn_, sender.c_str(), "org.kde.StatusNotifierItem", nullptr, "/StatusNotifierItem", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, const char*, const char* member, GVariant*,
          gpointer data) { ++static_cast<PanelBus*>(data)->signals_[member]; },
      this, nullptr);
  // A round trip to the bus, so the match rule is in place before anything is sent.
  name_owner("org.freedesktop.DBus");
}

// A signal that was not heard has no entry in the map and counts as 0.
int PanelBus::signal_count(const std::string& member) const {
  auto it = signals_.find(member);
  return it == signals_.end() ? 0 : it->second;
}

}  // namespace vantrelo::testing
