/*
 * Makes the first process that claims a session bus name the primary instance and has each later
 * launch pass it its arguments, working directory and activation token. The claiming side
 * registers its object, asks for the name and, when another process holds it, drops the object and
 * calls that process instead. On the receiving side a token arrives in one call and is kept under
 * the sender's bus name until the same sender's arguments arrive. The launch then reaches the
 * callback only after the bus has confirmed the sender's user id. Incoming calls are dispatched by
 * the main loop of the registering thread, so the token map has no lock.
 */
#include "shell/single_instance.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "util/log.hpp"

namespace vantrelo::shell {
namespace {

// How long a later launch waits for the running instance to take it.
constexpr int kHandOverTimeoutMs = 120000;

// How long a token handed over waits for the same caller's arguments.
constexpr gint64 kHandedTokenKeepUs = 30 * G_USEC_PER_SEC;

// GDBus checks incoming arguments against these signatures before handle_call runs and answers a
// mismatch with INVALID_ARGS. The unpacking below relies on that, so a signature and its format
// string must change together. The interface and method names must equal the header's constants,
// which handle_call compares with.
constexpr char kIntrospection[] =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'><arg type='as' name='argv' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface>"
    "<interface name='app.vantrelo.desktop.Activation'>"
    "<method name='HandActivationToken'>"
    "<arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";

struct HandedToken {
  std::string token;
  gint64 at = 0;  // monotonic microseconds
};

// One object serves both registered interfaces as their user data, which is how a token stored
// through one is found by a call on the other.
struct Service {
  SecondInstanceCallback on_second;
  // By the caller's unique bus name: a token is used only for the launch that handed it.
  std::map<std::string, HandedToken> tokens;
};

// Platform data keys as desktop launchers and GApplication name them.
constexpr char kActivationTokenKey[] = "activation-token";
constexpr char kStartupIdKey[] = "desktop-startup-id";
constexpr std::size_t kMaxTokenLength = 1024;

// A token is handed to the display server as it is: only visible ASCII of a sane length.
bool plausible_token(std::string_view token) {
  // Empty counts as implausible, so callers need no separate test for a missing token. A length of
  // exactly 1024 still passes.
  if (token.empty() || token.size() > kMaxTokenLength) return false;
  // Space (0x20) fails and "~" (0x7e) passes. Bytes from 0x80 up fail either way: as negative
  // values where char is signed, as values above 0x7e where it is not.
  for (char c : token)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

std::string token_of(GVariant* platform_data) {
  // The first key with a plausible string wins; a missing, wrongly typed or implausible value
  // falls through to the next key. "&s" borrows the text from the variant, so the returned string
  // has to be a copy.
  for (const char* key : {kActivationTokenKey, kStartupIdKey}) {
    const gchar* value = nullptr;
    if (g_variant_lookup(platform_data, key, "&s", &value) && value && plausible_token(value))
      return value;
  }
  return {};
}

// Blocks until the reply, an error or the timeout. The call consumes a floating `parameters`, so
// each call needs a newly built one. A non-null reply belongs to the caller; on null, `err` holds
// the reason.
GVariant* call_running_copy(GDBusConnection* bus, const std::string& name, const std::string& path,
                            std::string_view interface, std::string_view method,
                            GVariant* parameters, GError** err) {
  return g_dbus_connection_call_sync(
      bus, name.c_str(), path.c_str(), std::string(interface).c_str(), std::string(method).c_str(),
      parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, kHandOverTimeoutMs, nullptr, err);
}

void take_token(Service& service, const std::string& sender, GVariant* parameters) {
  const gint64 now = g_get_monotonic_time();
  // Each hand-over also clears out the tokens of callers that never sent their arguments. A token
  // taken at 5 s survives a sweep at exactly 35 s and is dropped by a later one.
  for (auto it = service.tokens.begin(); it != service.tokens.end();)
    it = now - it->second.at > kHandedTokenKeepUs ? service.tokens.erase(it) : std::next(it);
  GVariant* platform_data = g_variant_get_child_value(parameters, 0);
  std::string token = token_of(platform_data);
  g_variant_unref(platform_data);
  // A hand-over without a usable token also cancels an earlier one from this sender, so the
  // arguments never go with an outdated token.
  if (token.empty())
    service.tokens.erase(sender);
  else
    service.tokens[sender] = HandedToken{std::move(token), now};
}

std::string handed_token(Service& service, const std::string& sender) {
  auto it = service.tokens.find(sender);
  if (it == service.tokens.end()) return {};
  // Moved out before the erase, which destroys the map entry. A token is thus used at most once,
  // even when it turns out to be too old.
  HandedToken handed = std::move(it->second);
  service.tokens.erase(it);
  // The age is tested again because take_token sweeps only when another token arrives.
  return g_get_monotonic_time() - handed.at > kHandedTokenKeepUs ? std::string() : handed.token;
}

void handle_call(GDBusConnection* connection, const gchar* sender, const gchar*,
                 const gchar* interface, const gchar* method, GVariant* parameters,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* service = static_cast<Service*>(data);
  const std::string caller = sender ? sender : "";
  // The header's constants are string views, so these comparisons look at the text and not at the
  // pointers.
  if (interface == kActivationInterface && method == kActivationMethod) {
    take_token(*service, caller, parameters);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (interface != kSingleInstanceInterface || method != kSingleInstanceMethod) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no such method");
    return;
  }
  SecondLaunch launch;
  {
    GVariantIter* iter = nullptr;
    const gchar* dir = nullptr;
    // `iter` is allocated here and must be freed, while `dir` and each `arg` point into
    // `parameters`. They are copied into `launch` because the user check ends after this handler
    // has returned.
    g_variant_get(parameters, "(as&s)", &iter, &dir);
    const gchar* arg = nullptr;
    while (g_variant_iter_next(iter, "&s", &arg)) launch.argv.emplace_back(arg);
    g_variant_iter_free(iter);
    launch.cwd = dir ? dir : "";
    // Taken before the user check, so a launch that is then refused has used up its token as well.
    launch.activation_token = handed_token(*service, caller);
  }
  // Only a launch by our own user may act on this process. The caller is asked about while it
  // still waits for our answer: once answered it ends, and the bus no longer knows its user.
  struct Pending {
    Service* service;
    GDBusMethodInvocation* invocation;
    SecondLaunch launch;
  };
  // Asynchronous, so the main loop keeps running while the bus looks up the user. The invocation
  // stays unanswered until the callback below, which answers it once on each of its paths.
  g_dbus_connection_call(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer user) {
        // Owns the Pending from here on, so the early returns free it too.
        std::unique_ptr<Pending> pending(static_cast<Pending*>(user));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        if (!reply) {
          log_line(std::string("[shell] single instance: the caller's user is unknown: ") +
                   error->message);
          g_dbus_method_invocation_return_gerror(pending->invocation, error);
          g_error_free(error);
          return;
        }
        guint32 uid = 0;
        g_variant_get(reply, "(u)", &uid);
        g_variant_unref(reply);
        if (uid != getuid()) {
          g_dbus_method_invocation_return_error(pending->invocation, G_DBUS_ERROR,
                                                G_DBUS_ERROR_ACCESS_DENIED,
                                                "another user's launch");
          return;
        }
        // Runs before the answer is sent: the later launch stays blocked in its call until the
        // callback returns, or until its own timeout.
        pending->service->on_second(std::move(pending->launch));
        g_dbus_method_invocation_return_value(pending->invocation, nullptr);
      },
      new Pending{service, invocation, std::move(launch)});
}

const GDBusInterfaceVTable kVTable = {handle_call, nullptr, nullptr, {nullptr}};

}  // namespace

// An implausible first variable counts as unset, so the second still gets its chance.
std::string launch_activation_token() {
  for (const char* variable : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(variable);
    if (value && plausible_token(value)) return value;
  }
  return {};
}

std::string single_instance_name(std::string_view identifier) {
  return std::string(identifier) + ".SingleInstance";
}

std::string single_instance_path(std::string_view name) {
  std::string path = "/";
  // D-Bus object paths allow no "-" and separate their elements with "/". For example
  // "a.b-c.SingleInstance" gives "/a/b_c/SingleInstance".
  for (char c : name) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

InstanceRole claim_single_instance(std::string_view identifier,
                                   const std::vector<std::string>& argv, const std::string& cwd,
                                   const std::string& activation_token,
                                   SecondInstanceCallback on_second) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    log_line(std::string("[shell] single instance: ") + (err ? err->message : "no session bus"));
    if (err) g_error_free(err);
    return InstanceRole::Unavailable;
  }
  std::string name = single_instance_name(identifier);
  std::string path = single_instance_path(name);

  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  auto* service = new Service{std::move(on_second), {}};  // lives as long as the registration
  std::vector<guint> registrations;
  // Registered before the name is requested, so a launch that finds the name taken also finds an
  // object to call. The array ends with a null pointer.
  for (GDBusInterfaceInfo** info = node->interfaces; *info; ++info) {
    guint registration = g_dbus_connection_register_object(bus, path.c_str(), *info, &kVTable,
                                                           service, nullptr, &err);
    if (registration) {
      registrations.push_back(registration);
    } else {
      log_line(std::string("[shell] single instance: ") + (err ? err->message : "register failed"));
      // GLib expects a null error pointer at the next call, so it is cleared and not just freed.
      if (err) g_clear_error(&err);
    }
  }

  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (!reply) {
    log_line(std::string("[shell] single instance: ") + (err ? err->message : "no reply"));
    if (err) g_error_free(err);
    return InstanceRole::Unavailable;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // With DO_NOT_QUEUE the remaining answer is 3, the name exists with another owner, and this
  // process goes on as the later launch.
  if (result == 1 || result == 4) return InstanceRole::Primary;  // primary owner / already ours

  for (guint registration : registrations) g_dbus_connection_unregister_object(bus, registration);
  // A function and not a value, because each call consumes the variant it sends and the fallback
  // below needs a second one.
  auto arguments = [&argv] {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
    for (const auto& a : argv) g_variant_builder_add(&args, "s", a.c_str());
    return g_variant_builder_end(&args);
  };
  auto platform_data = [&activation_token] {
    GVariantBuilder data;
    g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
    if (!activation_token.empty()) {
      g_variant_builder_add(&data, "{sv}", kActivationTokenKey,
                            g_variant_new_string(activation_token.c_str()));
      g_variant_builder_add(&data, "{sv}", kStartupIdKey,
                            g_variant_new_string(activation_token.c_str()));
    }
    return g_variant_builder_end(&data);
  };
  bool answering = true;
  if (!activation_token.empty()) {
    GVariant* handed = call_running_copy(bus, name, path, kActivationInterface, kActivationMethod,
                                         g_variant_new("(@a{sv})", platform_data()), &err);
    // A running copy of an earlier version does not know the call: the arguments still go. One
    // that did not answer at all would keep the arguments waiting as long again.
    if (handed) g_variant_unref(handed);
    // An "unknown" error is still an answer from a live process. A timeout is not: it leaves
    // `answering` false and `err` set for the log line at the end.
    answering = handed || g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
    if (answering) g_clear_error(&err);
  }
  GVariant* done = answering ? call_running_copy(
                                   bus, name, path, kSingleInstanceInterface, kSingleInstanceMethod,
                                   g_variant_new("(@ass)", arguments(), cwd.c_str()), &err)
                             : nullptr;
  // A running copy of an earlier version took the token as platform data with the arguments.
  if (!done && g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS)) {
    g_clear_error(&err);
    done = call_running_copy(
        bus, name, path, kSingleInstanceInterface, kSingleInstanceMethod,
        g_variant_new("(@ass@a{sv})", arguments(), cwd.c_str(), platform_data()), &err);
  }
  if (done) {
    g_variant_unref(done);
  } else {  // the launch still ends with 0: there is nothing of its own to show
    log_line(
        std::string("[shell] single instance: the running instance did not take the launch: ") +
        (err ? err->message : "no reply"));
    g_clear_error(&err);
  }
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return InstanceRole::Secondary;
}

}  // namespace vantrelo::shell
