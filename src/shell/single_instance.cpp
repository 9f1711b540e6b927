#include "shell/single_instance.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <memory>

#include "util/log.hpp"

namespace vantrelo::shell {
namespace {

// How long a later launch waits for the running instance to take it.
constexpr int kHandOverTimeoutMs = 120000;

constexpr char kIntrospection[] =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'><arg type='as' name='argv' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";

struct Service {
  SecondInstanceCallback on_second;
};

void handle_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                 const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                 gpointer data) {
  if (g_strcmp0(method, "ExecuteCallback") != 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no such method");
    return;
  }
  std::vector<std::string> argv;
  std::string cwd;
  {
    GVariantIter* iter = nullptr;
    const gchar* dir = nullptr;
    g_variant_get(parameters, "(as&s)", &iter, &dir);
    const gchar* arg = nullptr;
    while (g_variant_iter_next(iter, "&s", &arg)) argv.emplace_back(arg);
    g_variant_iter_free(iter);
    cwd = dir ? dir : "";
  }
  // Only a launch by our own user may act on this process. The caller is asked about while it
  // still waits for our answer: once answered it ends, and the bus no longer knows its user.
  struct Pending {
    Service* service;
    GDBusMethodInvocation* invocation;
    std::vector<std::string> argv;
    std::string cwd;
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
        pending->service->on_second(std::move(pending->argv), std::move(pending->cwd));
        g_dbus_method_invocation_return_value(pending->invocation, nullptr);
      },
      new Pending{static_cast<Service*>(data), invocation, std::move(argv), std::move(cwd)});
}

const GDBusInterfaceVTable kVTable = {handle_call, nullptr, nullptr, {nullptr}};

}  // namespace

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
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  for (const auto& a : argv) g_variant_builder_add(&args, "s", a.c_str());
  // The running one answers once its GUI thread takes the call, after its own start-up, which
  // a busy machine makes long: given up earlier, the launch would be lost.
  GVariant* done = g_dbus_connection_call_sync(
      bus, name.c_str(), path.c_str(), std::string(kSingleInstanceInterface).c_str(),
      std::string(kSingleInstanceMethod).c_str(), g_variant_new("(ass)", &args, cwd.c_str()),
      nullptr, G_DBUS_CALL_FLAGS_NONE, kHandOverTimeoutMs, nullptr, &err);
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
