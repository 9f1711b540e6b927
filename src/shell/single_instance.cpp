#include "shell/single_instance.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "util/log.hpp"

namespace vantrelo::shell {
namespace {

// How long a later launch waits for the running instance to take it.
constexpr int kHandOverTimeoutMs = 120000;

constexpr char kIntrospection[] =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'><arg type='as' name='argv' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/>"
    "<arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";

struct Service {
  SecondInstanceCallback on_second;
};

// Platform data keys as desktop launchers and GApplication name them.
constexpr char kActivationTokenKey[] = "activation-token";
constexpr char kStartupIdKey[] = "desktop-startup-id";
constexpr std::size_t kMaxTokenLength = 1024;

// A token is handed to the display server as it is: only visible ASCII of a sane length.
bool plausible_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenLength) return false;
  for (char c : token)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

std::string token_of(GVariant* platform_data) {
  for (const char* key : {kActivationTokenKey, kStartupIdKey}) {
    const gchar* value = nullptr;
    if (g_variant_lookup(platform_data, key, "&s", &value) && value && plausible_token(value))
      return value;
  }
  return {};
}

GVariant* hand_over(GDBusConnection* bus, const std::string& name, const std::string& path,
                    GVariant* parameters, GError** err) {
  return g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(),
                                     std::string(kSingleInstanceInterface).c_str(),
                                     std::string(kSingleInstanceMethod).c_str(), parameters,
                                     nullptr, G_DBUS_CALL_FLAGS_NONE, kHandOverTimeoutMs, nullptr,
                                     err);
}

void handle_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                 const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                 gpointer data) {
  if (g_strcmp0(method, "ExecuteCallback") != 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no such method");
    return;
  }
  SecondLaunch launch;
  {
    GVariantIter* iter = nullptr;
    const gchar* dir = nullptr;
    GVariant* platform_data = nullptr;
    g_variant_get(parameters, "(as&s@a{sv})", &iter, &dir, &platform_data);
    const gchar* arg = nullptr;
    while (g_variant_iter_next(iter, "&s", &arg)) launch.argv.emplace_back(arg);
    g_variant_iter_free(iter);
    launch.cwd = dir ? dir : "";
    launch.activation_token = token_of(platform_data);
    g_variant_unref(platform_data);
  }
  // Only a launch by our own user may act on this process. The caller is asked about while it
  // still waits for our answer: once answered it ends, and the bus no longer knows its user.
  struct Pending {
    Service* service;
    GDBusMethodInvocation* invocation;
    SecondLaunch launch;
  };
  g_dbus_connection_call(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer user) {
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
        pending->service->on_second(std::move(pending->launch));
        g_dbus_method_invocation_return_value(pending->invocation, nullptr);
      },
      new Pending{static_cast<Service*>(data), invocation, std::move(launch)});
}

const GDBusInterfaceVTable kVTable = {handle_call, nullptr, nullptr, {nullptr}};

}  // namespace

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
  auto* service = new Service{std::move(on_second)};  // lives as long as the registration
  guint registration = g_dbus_connection_register_object(bus, path.c_str(), node->interfaces[0],
                                                         &kVTable, service, nullptr, &err);
  if (!registration) {
    log_line(std::string("[shell] single instance: ") + (err ? err->message : "register failed"));
    if (err) g_clear_error(&err);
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
  if (result == 1 || result == 4) return InstanceRole::Primary;  // primary owner / already ours

  if (registration) g_dbus_connection_unregister_object(bus, registration);
  auto arguments = [&argv] {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
    for (const auto& a : argv) g_variant_builder_add(&args, "s", a.c_str());
    return g_variant_builder_end(&args);
  };
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));
  if (!activation_token.empty()) {
    g_variant_builder_add(&platform_data, "{sv}", kActivationTokenKey,
                          g_variant_new_string(activation_token.c_str()));
    g_variant_builder_add(&platform_data, "{sv}", kStartupIdKey,
                          g_variant_new_string(activation_token.c_str()));
  }
  GVariant* done = hand_over(bus, name, path,
                             g_variant_new("(@ass@a{sv})", arguments(), cwd.c_str(),
                                           g_variant_builder_end(&platform_data)),
                             &err);
  // A running copy of an earlier version takes the arguments and the directory alone.
  if (!done && g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS)) {
    g_clear_error(&err);
    done = hand_over(bus, name, path, g_variant_new("(@ass)", arguments(), cwd.c_str()), &err);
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
