/*
 * Drives a headless mutter over the session bus, sending pointer and key input and saving a frame
 * of its monitor. The constructor builds a remote desktop session, a screen cast tied to it by
 * session id, and a recording of the first monitor. Starting the session makes the stream announce
 * a PipeWire node id, which lands in the shared Impl. That id decides ok() and feeds picture(),
 * while the input methods address the session path, and move_to() the stream path as well.
 */
#include "e2e/mutter_remote.hpp"

#include <gio/gio.h>

#include <map>
#include <string>

#include "e2e/desktop.hpp"

namespace vantrelo::testing {

namespace {

constexpr char kRemoteDesktop[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char kScreenCast[] = "org.gnome.Mutter.ScreenCast";
constexpr unsigned kLeftButton = 0x110;  // BTN_LEFT

// Blocks for at most 10 seconds and returns a reply the caller must unref, or null on any error,
// whose details are dropped. A floating `args` is consumed by the call. With `reply_type` given, a
// reply of another type also counts as an error.
GVariant* call(GDBusConnection* bus, const char* dest, const std::string& path, const char* iface,
               const char* method, GVariant* args, const char* reply_type = nullptr) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, dest, path.c_str(), iface, method, args,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (err) g_error_free(err);
  return r;
}

// The object path a call answered with.
std::string first_path(GVariant* v) {
  // A failed call() arrives here as null and leaves as an empty path, so callers test only for
  // empty.
  if (!v) return {};
  const gchar* s = nullptr;
  // "&o" borrows the string from inside `v`, so it is copied before the unref that may free it.
  g_variant_get_child(v, 0, "&o", &s);
  std::string out = s ? s : "";
  g_variant_unref(v);
  return out;
}

}  // namespace

// A `node` of 0 means that no stream has been announced. The signal handler holds a raw pointer to
// this struct, which stays at one heap address for the life of the MutterRemote.
struct MutterRemote::Impl {
  GDBusConnection* bus = nullptr;
  std::string session, stream;
  unsigned node = 0;
  guint subscription = 0;
};

// Each step needs the result of the one before, so the first failure returns early and leaves
// `node` at 0, which ok() reports as false.
MutterRemote::MutterRemote() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!m.bus) return;
  m.session = first_path(call(m.bus, kRemoteDesktop, "/org/gnome/Mutter/RemoteDesktop",
                              kRemoteDesktop, "CreateSession", nullptr, "(o)"));
  if (m.session.empty()) return;
  GVariant* id =
      call(m.bus, kRemoteDesktop, m.session, "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop.Session", "SessionId"), "(v)");
  if (!id) return;
  GVariant* inner = nullptr;
  // Unboxing the variant gives `inner` a reference of its own, so both it and `id` are released,
  // after the string has been copied.
  g_variant_get(id, "(v)", &inner);
  std::string session_id = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(id);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "remote-desktop-session-id",
                        g_variant_new_string(session_id.c_str()));
  std::string cast =
      first_path(call(m.bus, kScreenCast, "/org/gnome/Mutter/ScreenCast", kScreenCast,
                      "CreateSession", g_variant_new("(a{sv})", &options), "(o)"));
  if (cast.empty()) return;
  // The monitor's connector, the first of the current state's monitors.
  GVariant* state = call(m.bus, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                         "org.gnome.Mutter.DisplayConfig", "GetCurrentState", nullptr);
  if (!state) return;
  // Child 1 of the reply is the monitor list; a monitor's child 0 is its identity tuple, which
  // starts with the connector name. With no monitors the connector stays empty.
  GVariant* monitors = g_variant_get_child_value(state, 1);
  std::string connector;
  if (g_variant_n_children(monitors) > 0) {
    GVariant* monitor = g_variant_get_child_value(monitors, 0);
    GVariant* ids = g_variant_get_child_value(monitor, 0);
    const gchar* c = nullptr;
    g_variant_get_child(ids, 0, "&s", &c);
    connector = c ? c : "";
    g_variant_unref(ids);
    g_variant_unref(monitor);
  }
  g_variant_unref(monitors);
  g_variant_unref(state);
  GVariantBuilder record;
  g_variant_builder_init(&record, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&record, "{sv}", "cursor-mode", g_variant_new_uint32(1));
  m.stream = first_path(call(m.bus, kScreenCast, cast, "org.gnome.Mutter.ScreenCast.Session",
                             "RecordMonitor", g_variant_new("(sa{sv})", connector.c_str(), &record),
                             "(o)"));
  if (m.stream.empty()) return;
  // Subscribed before Start, so that an announcement made as soon as the session starts is not
  // missed.
  m.subscription = g_dbus_connection_signal_subscribe(
      m.bus, nullptr, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", m.stream.c_str(),
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters,
         gpointer data) { g_variant_get(parameters, "(u)", &static_cast<Impl*>(data)->node); },
      &m, nullptr);
  GVariant* started = call(m.bus, kRemoteDesktop, m.session,
                           "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr);
  if (!started) return;
  g_variant_unref(started);
  // A timeout is not handled here: `node` simply stays 0.
  eventually([&] { return m.node != 0; }, Seconds(30));
  // The seat has a keyboard from now on, as a desktop's has: a headless compositor has none
  // until the first key, and without one no window is told it has the keyboard.
  keysym(0xffe1, true);
  // Released at once, or Shift (0xffe1) would stay held for all later input.
  keysym(0xffe1, false);
}

// Also cleans up after a constructor that stopped half way: only what was obtained is undone. The
// bus is released last because both the unsubscribe and Stop need it.
MutterRemote::~MutterRemote() {
  Impl& m = *impl_;
  if (!m.bus) return;
  if (m.subscription) g_dbus_connection_signal_unsubscribe(m.bus, m.subscription);
  if (!m.session.empty()) {
    if (GVariant* r = call(m.bus, kRemoteDesktop, m.session,
                           "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr))
      g_variant_unref(r);
  }
  g_object_unref(m.bus);
}

bool MutterRemote::ok() const { return impl_->node != 0; }

// Positions are relative to the recorded stream, which covers the monitor. True means that mutter
// answered the call, not that a window has handled the motion.
bool MutterRemote::move_to(int x, int y) {
  GVariant* r = call(impl_->bus, kRemoteDesktop, impl_->session,
                     "org.gnome.Mutter.RemoteDesktop.Session", "NotifyPointerMotionAbsolute",
                     g_variant_new("(sdd)", impl_->stream.c_str(), double(x), double(y)));
  if (r) g_variant_unref(r);
  // `r` may already be freed here; only its being null or not is looked at.
  return r != nullptr;
}

bool MutterRemote::button(bool pressed) {
  GVariant* r =
      call(impl_->bus, kRemoteDesktop, impl_->session, "org.gnome.Mutter.RemoteDesktop.Session",
           "NotifyPointerButton", g_variant_new("(ib)", int(kLeftButton), gboolean(pressed)));
  if (r) g_variant_unref(r);
  return r != nullptr;
}

// Sends one half of a keystroke: a full one takes a call with true, then one with false.
bool MutterRemote::keysym(unsigned keysym, bool pressed) {
  GVariant* r =
      call(impl_->bus, kRemoteDesktop, impl_->session, "org.gnome.Mutter.RemoteDesktop.Session",
           "NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, gboolean(pressed)));
  if (r) g_variant_unref(r);
  return r != nullptr;
}

// One buffer ends the pipeline, which then exits with 0. If no frame comes, `timeout` ends it
// after 30 seconds with a non-zero status, so the result is false.
bool MutterRemote::picture(const std::filesystem::path& png) {
  if (!ok()) return false;
  return run_program({"timeout", "30", "gst-launch-1.0", "-q", "pipewiresrc",
                      "path=" + std::to_string(impl_->node), "num-buffers=1", "!", "videoconvert",
                      "!", "pngenc", "!", "filesink", "location=" + png.string()},
                     {}) == 0;
}

unsigned keysym_of(std::string_view name) {
  // The transparent std::less<> lets find() take the string_view without building a std::string.
  static const std::map<std::string, unsigned, std::less<>> named = {
      {"Return", 0xff0d}, {"Tab", 0xff09},  {"Escape", 0xff1b}, {"BackSpace", 0xff08},
      {"space", 0x20},    {"alt", 0xffe9},  {"ctrl", 0xffe3},   {"shift", 0xffe1},
      {"super", 0xffeb},  {"Down", 0xff54}, {"Up", 0xff52}};
  // Names in the table win; otherwise a single character stands for itself, so "a" gives 0x61.
  if (auto it = named.find(name); it != named.end()) return it->second;
  // Printable ASCII: the keysym is the character.
  if (name.size() == 1 && name[0] >= 0x20 && name[0] < 0x7f)
    return static_cast<unsigned char>(name[0]);
  // Reached by an empty name, a longer name not in the table such as "F5", and a single character
  // outside printable ASCII.
  return 0;
}

}  // namespace vantrelo::testing
