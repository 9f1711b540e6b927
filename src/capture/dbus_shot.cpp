#include "capture/dbus_shot.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "util/handoff.hpp"
#include "util/random.hpp"

namespace vantrelo::capture {
namespace {

constexpr int kCallTimeoutMs = 10000;

std::string take_error(GError* err, const char* fallback) {
  std::string text = err ? err->message : fallback;
  if (err) g_error_free(err);
  return text;
}

// A private main context made thread-default for the life of the object, so that signal
// callbacks of this blocking call run here and nowhere else.
class PrivateContext {
 public:
  PrivateContext() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_); }
  ~PrivateContext() {
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  GMainContext* get() const { return ctx_; }

 private:
  GMainContext* ctx_;
};

struct PortalWait {
  bool done = false;
  bool timed_out = false;
  guint32 code = 2;
  std::string uri;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* params, gpointer data) {
  auto* w = static_cast<PortalWait*>(data);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &w->code, &results);
  const gchar* uri = nullptr;
  if (g_variant_lookup(results, "uri", "&s", &uri) && uri) w->uri = uri;
  g_variant_unref(results);
  w->done = true;
}

// Deletes the file a portal answer names, if it names one.
void delete_answer_file(const std::string& uri) {
  if (uri.empty()) return;
  if (gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr)) {
    g_unlink(path);
    g_free(path);
  }
}

// Answers the screenshot call no longer waits for: one thread with a main context of its own,
// started on first need, on which a watch per abandoned request deletes the picture of its
// answer whenever that comes.
class LateAnswers {
 public:
  struct Watch {
    GDBusConnection* bus = nullptr;
    guint sub = 0;  // 0 once the watch has ended; touched on the watcher's thread only
  };

  static LateAnswers& get() {
    static LateAnswers* instance = new LateAnswers();  // lives as long as the process
    return *instance;
  }

  // Watches `request_path` on `bus`; returns once the watch is in place.
  std::shared_ptr<Watch> watch(GDBusConnection* bus, const std::string& request_path) {
    auto w = std::make_shared<Watch>();
    w->bus = static_cast<GDBusConnection*>(g_object_ref(bus));
    run_here([&] {
      w->sub = g_dbus_connection_signal_subscribe(
          bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response",
          request_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_late_response,
          new std::shared_ptr<Watch>(w),
          +[](gpointer p) { delete static_cast<std::shared_ptr<Watch>*>(p); });
    });
    return w;
  }

  // Ends a watch whose answer was handled elsewhere.
  void end(const std::shared_ptr<Watch>& w) {
    run_here([&] { stop(*w); });
  }

 private:
  LateAnswers() : ctx_(g_main_context_new()) {
    std::thread([ctx = ctx_] {
      g_main_context_push_thread_default(ctx);
      GMainLoop* loop = g_main_loop_new(ctx, FALSE);
      g_main_loop_run(loop);
    }).detach();
  }

  // Runs `fn` on the watcher's thread and waits for it.
  template <typename Fn>
  void run_here(Fn&& fn) {
    std::promise<void> done;
    struct Call {
      Fn* fn;
      std::promise<void>* done;
    } call{&fn, &done};
    hand_over(&call);
    g_main_context_invoke(
        ctx_,
        +[](gpointer p) -> gboolean {
          take_over(p);
          auto* c = static_cast<Call*>(p);
          (*c->fn)();
          c->done->set_value();
          return G_SOURCE_REMOVE;
        },
        &call);
    done.get_future().wait();
  }

  static void stop(Watch& w) {
    if (w.sub == 0) return;
    g_dbus_connection_signal_unsubscribe(w.bus, w.sub);
    w.sub = 0;
    g_object_unref(w.bus);
  }

  static void on_late_response(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar*, GVariant* params, gpointer data) {
    std::shared_ptr<Watch> w = *static_cast<std::shared_ptr<Watch>*>(data);
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) {
      guint32 code = 2;
      GVariant* results = nullptr;
      g_variant_get(params, "(u@a{sv})", &code, &results);
      const gchar* uri = nullptr;
      if (g_variant_lookup(results, "uri", "&s", &uri) && uri) delete_answer_file(uri);
      g_variant_unref(results);
    }
    stop(*w);
  }

  GMainContext* ctx_;
};

gboolean on_timeout(gpointer data) {
  static_cast<PortalWait*>(data)->timed_out = true;
  return G_SOURCE_REMOVE;
}

Result<std::string> read_and_remove(const std::string& path) {
  gchar* contents = nullptr;
  gsize len = 0;
  GError* err = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, &len, &err)) {
    g_unlink(path.c_str());
    return fail(take_error(err, "Could not read the screenshot file"));
  }
  std::string bytes(contents, len);
  g_free(contents);
  g_unlink(path.c_str());
  return bytes;
}

}  // namespace

Result<RgbaImage> portal_screenshot(std::chrono::milliseconds response_timeout) {
  PrivateContext ctx;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) return fail(take_error(err, "No session bus"));
  std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> bus_ref(bus, g_object_unref);

  const std::string token = "vantrelo" + new_uuid_hex();
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  std::string request_path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;

  PortalWait wait;
  // Subscribe before calling, on the path the portal will use, so the answer cannot be missed.
  guint sub = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response",
      request_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &wait, nullptr);

  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&opts, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Screenshot", "Screenshot", g_variant_new("(sa{sv})", "", &opts),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  if (!reply) {
    g_dbus_connection_signal_unsubscribe(bus, sub);
    return fail(take_error(err, "The screenshot portal did not answer"));
  }
  const gchar* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  if (handle && request_path != handle) {
    // Older portals pick their own request path.
    g_dbus_connection_signal_unsubscribe(bus, sub);
    request_path = handle;
    sub = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response",
        request_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &wait, nullptr);
  }
  g_variant_unref(reply);

  GSource* timer = g_timeout_source_new(static_cast<guint>(response_timeout.count()));
  g_source_set_callback(timer, on_timeout, &wait, nullptr);
  g_source_attach(timer, ctx.get());
  while (!wait.done && !wait.timed_out) g_main_context_iteration(ctx.get(), TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);

  if (!wait.done) {
    // The portal may still answer, with a picture on disk: hand the request to the watcher
    // first, then take in an answer already queued here, so none slips between the two.
    auto late = LateAnswers::get().watch(bus, request_path);
    while (g_main_context_iteration(ctx.get(), FALSE)) {
    }
    g_dbus_connection_signal_unsubscribe(bus, sub);
    if (wait.done) {
      delete_answer_file(wait.uri);
      LateAnswers::get().end(late);
    }
    return fail("The screenshot portal did not answer in time");
  }
  g_dbus_connection_signal_unsubscribe(bus, sub);
  if (wait.code != 0)
    return fail("The screenshot portal refused the request (response " + std::to_string(wait.code) +
                ")");
  gchar* path = g_filename_from_uri(wait.uri.c_str(), nullptr, nullptr);
  if (!path) return fail("The screenshot portal gave no file");
  std::string file = path;
  g_free(path);
  auto bytes = read_and_remove(file);
  if (!bytes) return fail(bytes.error());
  return decode_image_bytes(*bytes);
}

Result<RgbaImage> gnome_shell_screenshot() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) return fail(take_error(err, "No session bus"));
  std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> bus_ref(bus, g_object_unref);

  gchar* dir = g_dir_make_tmp("vantrelo-shot-XXXXXX", &err);  // 0700
  if (!dir) return fail(take_error(err, "Could not make a temporary directory"));
  const std::string dir_path = dir;
  g_free(dir);
  const std::string file = dir_path + "/screen.png";

  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
      "org.gnome.Shell.Screenshot", "Screenshot",
      g_variant_new("(bbs)", FALSE, FALSE, file.c_str()), G_VARIANT_TYPE("(bs)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  Result<RgbaImage> out = fail("GNOME Shell did not take the screenshot");
  if (!reply) {
    out = fail(take_error(err, "GNOME Shell did not answer"));
  } else {
    gboolean ok = FALSE;
    const gchar* used = nullptr;
    g_variant_get(reply, "(b&s)", &ok, &used);
    // Only our own file in our own directory is read, whatever name the reply gives.
    if (ok) {
      auto bytes = read_and_remove(file);
      out = bytes ? decode_image_bytes(*bytes) : Result<RgbaImage>(fail(bytes.error()));
    }
    g_variant_unref(reply);
  }
  g_unlink(file.c_str());
  g_rmdir(dir_path.c_str());
  return out;
}

}  // namespace vantrelo::capture
