/*
 * Serves one tray item on the session bus and registers it with the watcher each time one appears.
 * create() exports the object, then claims a bus name, then watches for the watcher, whose arrival
 * leads to register_with_watcher(). Hosts read the item through property(), which draws on the
 * options, the tooltip and the active flag; show() changes the last two and signals the hosts to
 * read again. The bus callbacks hold a raw pointer to the item, so the destructor has to detach
 * them before the memory goes.
 */
#include "tray/status_notifier.hpp"

#include <unistd.h>

#include <atomic>

#include "util/log.hpp"

namespace vantrelo {

namespace {

// Must equal the interface name in kItemXml, since show() emits the declared signals under it.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The static keeps the parsed node for the whole process, so the interface pointer taken from it
// stays valid for each registration. The XML declares a single interface, hence index 0.
GDBusInterfaceInfo* item_interface_info() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return node->interfaces[0];
}

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Wraps the icon as an array of one (width, height, bytes) tuple. An icon without pixels gives an
// empty array instead of a tuple with no bytes. A 22 by 22 icon becomes (22, 22, 1936 bytes), at 4
// bytes a pixel.
GVariant* pixmaps(const StatusNotifierIcon& icon) {
  if (icon.argb.empty()) return empty_pixmaps();
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.argb.data(),
                                              icon.argb.size(), sizeof(std::uint8_t));
  // "@ay" takes the finished byte array and sinks its floating reference, as the outer array does
  // with the tuple, so nothing is unreffed here.
  GVariant* one = g_variant_new("(ii@ay)", icon.width, icon.height, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

}  // namespace

// tooltip_ reads options_ after the move into it, which works because options_ is declared first
// in the class. Swapping the two declarations would read an unconstructed member.
StatusNotifierItem::StatusNotifierItem(Options options)
    : options_(std::move(options)), tooltip_(options_.tooltip) {}

// The item borrows the bus connection and takes no reference to it. On each early return the
// unique_ptr destroys the item, and the destructor undoes the steps done so far.
Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(Options options) {
  // Keeps the names of several items in one process apart: with pid 4242 the first ends in
  // "-4242-1" and the second in "-4242-2".
  static std::atomic<int> serial{0};
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(std::move(options)));
  GDBusConnection* bus = item->options_.bus;
  item->bus_name_ =
      "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);

  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
          GDBusMethodInvocation* invocation, gpointer data) {
        // None of the declared methods has an out argument, so a null value is the complete reply.
        // The call consumes the invocation, which must not be used after it.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Answered first: what a click opens must not keep the host waiting.
        auto* self = static_cast<StatusNotifierItem*>(data);
        // ContextMenu, SecondaryActivate and Scroll end with the empty reply above; only Activate
        // leads to a callback.
        if (g_strcmp0(method, "Activate") == 0 && self->options_.on_activate)
          self->options_.on_activate();
      },
      +[](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
          gpointer data) -> GVariant* {
        return static_cast<const StatusNotifierItem*>(data)->property(name);
      },
      nullptr,
      {}};
  GError* error = nullptr;
  // The object is served before any watcher hears of it, so a host that reads at once finds it. An
  // id of 0 means failure, and then error is set.
  item->object_id_ = g_dbus_connection_register_object(bus, kItemPath, item_interface_info(),
                                                       &vtable, item.get(), nullptr, &error);
  if (!item->object_id_) {
    std::string message = error->message;
    g_error_free(error);
    return fail("the tray icon could not be served on the session bus: " + message);
  }

  // This waits for the bus to answer. Without DO_NOT_QUEUE a taken name would put us in a queue
  // for it instead of giving a plain refusal.
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", item->bus_name_.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!owned) {
    std::string message = error->message;
    g_error_free(error);
    return fail("the tray icon's bus name could not be owned: " + message);
  }
  guint32 reply = 0;
  g_variant_get(owned, "(u)", &reply);
  g_variant_unref(owned);
  // A taken name is still a successful call with another reply code, so the error check above does
  // not catch it.
  if (reply != 1 /* PRIMARY_OWNER */) return fail("the tray icon's bus name is taken");

  // Comes last because the appeared handler needs bus_name_ and the exported object. GLib also
  // calls one of the handlers for the state it finds at the start, so a missing watcher is
  // reported as false without having to leave first.
  item->watch_id_ = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, gpointer data) {
        static_cast<StatusNotifierItem*>(data)->register_with_watcher();
      },
      +[](GDBusConnection*, const char*, gpointer data) {
        auto* self = static_cast<StatusNotifierItem*>(data);
        // A registration still on its way went to the watcher that left.
        if (self->cancellable_) {
          // The cancelled call ends in the early return of its reply handler, so it cannot report
          // true after the false sent below.
          g_cancellable_cancel(self->cancellable_);
          g_clear_object(&self->cancellable_);
        }
        if (self->options_.on_watcher) self->options_.on_watcher(false);
      },
      item.get(), nullptr);
  return item;
}

// The watch goes first so that no new registration can start. A cancelled registration still gets
// its callback later, but that returns without touching the item. ReleaseName is sent without a
// reply handler, so nothing refers back to the item.
StatusNotifierItem::~StatusNotifierItem() {
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (cancellable_) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (object_id_) g_dbus_connection_unregister_object(options_.bus, object_id_);
  if (!bus_name_.empty())
    g_dbus_connection_call(options_.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           -1, nullptr, nullptr, nullptr);
}

// Emits no signal: it is meant for before_register, when the hosts have yet to read. The pixel
// data stays, so a host can use either form.
void StatusNotifierItem::set_named_icons(std::string theme_path, std::string idle_name,
                                         std::string active_name) {
  options_.icon_theme_path = std::move(theme_path);
  options_.idle_icon.name = std::move(idle_name);
  options_.active_icon.name = std::move(active_name);
}

// before_register must run ahead of the call, since a host may read the icon names as soon as the
// watcher knows the item.
void StatusNotifierItem::register_with_watcher() {
  if (options_.before_register) options_.before_register(*this);
  // An earlier call still under way is dropped, so only the newest registration reports its
  // outcome.
  if (cancellable_) g_cancellable_cancel(cancellable_);
  g_clear_object(&cancellable_);
  cancellable_ = g_cancellable_new();
  g_dbus_connection_call(
      options_.bus, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) g_variant_unref(reply);
        // Has to be tested before data is used, because after a cancel the item may already be
        // destroyed.
        if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          return;  // the item is gone or the watcher changed since
        }
        auto* self = static_cast<StatusNotifierItem*>(data);
        g_clear_object(&self->cancellable_);
        if (error) {
          log_line(std::string("[tray] the StatusNotifierWatcher refused the tray icon: ") +
                   error->message);
          g_error_free(error);
        }
        // reply was unreffed above; here the pointer is only compared with null.
        if (self->options_.on_watcher) self->options_.on_watcher(reply != nullptr);
      },
      this);
}

// Compares with what was shown last, so repeating the same tooltip and state sends nothing.
void StatusNotifierItem::show(const std::string& tooltip, bool active) {
  auto emit = [this](const char* signal) {
    g_dbus_connection_emit_signal(options_.bus, nullptr, kItemPath, kItemInterface, signal, nullptr,
                                  nullptr);
  };
  // The field is set before the signal goes out, so a host that reads in response gets the new
  // text.
  if (tooltip != tooltip_) {
    tooltip_ = tooltip;
    emit("NewToolTip");
  }
  if (active != active_) {
    active_ = active;
    emit("NewIcon");
  }
}

// Each value must have the type that kItemXml declares. The last line answers with a string, so a
// new property of another type needs its own branch, as the overlay and attention pixmaps have.
GVariant* StatusNotifierItem::property(const char* name) const {
  std::string_view n = name;
  const StatusNotifierIcon& icon = active_ ? options_.active_icon : options_.idle_icon;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(options_.id.c_str());
  if (n == "Title") return g_variant_new_string(options_.title.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconThemePath") return g_variant_new_string(options_.icon_theme_path.c_str());
  if (n == "IconName") return g_variant_new_string(icon.name.c_str());
  if (n == "IconPixmap") return pixmaps(icon);
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmaps();
  if (n == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tooltip_.c_str(), "");
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(options_.menu_path.c_str());
  return g_variant_new_string("");  // the overlay and attention names and the movie
}

}  // namespace vantrelo
