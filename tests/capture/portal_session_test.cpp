// The Wayland picture routes over the session bus, against fake services on the test session's
// private bus: the desktop portal's Screenshot and GNOME Shell's screenshot service.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "capture/dbus_shot.hpp"
#include "capture/source.hpp"
#include "image_check.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vantrelo {
namespace {

namespace fs = std::filesystem;

// A 6 x 4 PNG whose pixel (x, y) is (40x, 60y, 7, 255).
std::string small_png() {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 6, 4);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  // Four bytes per pixel, since the buffer has alpha. Rows are stepped by the stride, which may be
  // wider than 6 * 4 bytes.
  const int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      guchar* p = px + y * stride + x * 4;
      p[0] = static_cast<guchar>(40 * x);
      p[1] = static_cast<guchar>(60 * y);
      p[2] = 7;
      p[3] = 255;
    }
  gchar* buf = nullptr;
  gsize len = 0;
  gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr);
  // PNG data holds zero bytes, so the length is passed and not searched for.
  std::string out(buf, len);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

// The order matters: run() takes interfaces[0] as the portal's and interfaces[1] as the shell's.
// The portal's Response signal needs no entry here, as on_call emits it by hand.
const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
  <interface name="org.gnome.Shell.Screenshot">
    <method name="Screenshot">
      <arg type="b" name="include_cursor" direction="in"/>
      <arg type="b" name="flash" direction="in"/>
      <arg type="s" name="filename" direction="in"/>
      <arg type="b" name="success" direction="out"/>
      <arg type="s" name="filename_used" direction="out"/>
    </method>
  </interface>
</node>)";

// How the services answer: fixed before their thread starts, as that thread reads it.
struct FakeAnswers {
  guint32 portal_response = 0;  // 0 = success
  guint portal_delay_ms = 0;    // the Response signal comes this much after the call
  bool shell_success = true;
};

// Both services in one thread with a bus connection and main loop of their own.
class FakeScreenshotServices {
 public:
  const std::string portal_dir;  // where the portal writes its files
  const FakeAnswers answers;
  // Guards the two file names and ready, which the service thread writes and the test's thread
  // reads.
  std::mutex mutex;
  std::string last_portal_file, last_shell_file;
  bool ready = false;
  std::condition_variable ready_cv;

  // Returns only after run() has asked for both bus names, so a test can call a service straight
  // away. Since loop_ is set before ready, the destructor can use it from the test's thread.
  explicit FakeScreenshotServices(std::string dir, FakeAnswers how = {})
      : portal_dir(std::move(dir)), answers(how) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex);
    ready_cv.wait(lock, [&] { return ready; });
  }
  ~FakeScreenshotServices() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

 private:
  void run() {
    GMainContext* ctx = g_main_context_new();
    // GDBus calls a registered object's handlers in the context that was the thread's default at
    // registration, so this has to come first for on_call to run in this thread.
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    conn_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // Objects are registered before the names are requested, so whoever finds a name on the bus
    // also finds its object.
    guint portal_obj =
        g_dbus_connection_register_object(conn_, "/org/freedesktop/portal/desktop",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
    guint shell_obj = g_dbus_connection_register_object(
        conn_, "/org/gnome/Shell/Screenshot", node->interfaces[1], &vtable, this, nullptr, nullptr);
    for (const char* name : {"org.freedesktop.portal.Desktop", "org.gnome.Shell.Screenshot"}) {
      GVariant* r = g_dbus_connection_call_sync(
          conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    {
      std::lock_guard lock(mutex);
      ready = true;
      ready_cv.notify_all();
    }
    g_main_loop_run(loop_);
    g_dbus_connection_unregister_object(conn_, portal_obj);
    g_dbus_connection_unregister_object(conn_, shell_obj);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  // One handler serves both interfaces. The shell's answer is complete in its reply; the portal's
  // reply only names a request object, and the picture's address follows in a Response signal on
  // that object.
  static void on_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar* iface,
                      const gchar*, GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<FakeScreenshotServices*>(data);
    if (std::string(iface) == "org.gnome.Shell.Screenshot") {
      gboolean cursor, flash;
      const gchar* filename;
      g_variant_get(params, "(bb&s)", &cursor, &flash, &filename);
      {
        std::lock_guard lock(self->mutex);
        self->last_shell_file = filename;
      }
      // The picture is on disk before the reply goes out. On a failure nothing is written, though
      // the reply still carries the name.
      if (self->answers.shell_success) std::ofstream(filename, std::ios::binary) << small_png();
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(bs)", self->answers.shell_success, filename));
      return;
    }
    GVariant* opts = nullptr;
    const gchar* parent;
    g_variant_get(params, "(&s@a{sv})", &parent, &opts);
    // g_variant_lookup leaves this as it is when the caller sent no handle_token.
    const gchar* token = "x";
    g_variant_lookup(opts, "handle_token", "&s", &token);
    // The request path is built from the caller's unique name without its colon and with dots as
    // underscores: ":1.42" with token "t" ends in request/1_42/t.
    std::string s = sender + 1;
    for (char& c : s)
      if (c == '.') c = '_';
    const std::string path = "/org/freedesktop/portal/desktop/request/" + s + "/" + token;
    // token points into opts, so the path has to be built before this release.
    g_variant_unref(opts);
    const std::string file = self->portal_dir + "/Screenshot.png";
    std::ofstream(file, std::ios::binary) << small_png();
    {
      std::lock_guard lock(self->mutex);
      self->last_portal_file = file;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(uri));
    g_free(uri);
    // Sinking the floating variant makes it a real reference, which can outlive this function when
    // the signal is delayed. emit drops it along with the reference to conn, so emit must run
    // exactly once.
    GVariant* response =
        g_variant_ref_sink(g_variant_new("(ua{sv})", self->answers.portal_response, &results));
    auto emit = [conn = static_cast<GDBusConnection*>(g_object_ref(conn)),
                 sender = std::string(sender), path, response] {
      g_dbus_connection_emit_signal(conn, sender.c_str(), path.c_str(),
                                    "org.freedesktop.portal.Request", "Response", response,
                                    nullptr);
      g_variant_unref(response);
      g_object_unref(conn);
    };
    if (self->answers.portal_delay_ms == 0) {
      emit();
      return;
    }
    using Emit = decltype(emit);
    // g_timeout_add would attach to the global default context, which this thread's loop does not
    // run.
    GSource* later = g_timeout_source_new(self->answers.portal_delay_ms);
    // The source owns the heap copy of emit: its destroy function deletes it once G_SOURCE_REMOVE
    // has ended the timer.
    g_source_set_callback(
        later,
        +[](gpointer p) -> gboolean {
          (*static_cast<Emit*>(p))();
          return G_SOURCE_REMOVE;
        },
        new Emit(std::move(emit)), +[](gpointer p) { delete static_cast<Emit*>(p); });
    g_source_attach(later, g_main_context_get_thread_default());
    g_source_unref(later);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
};

void expect_small_picture(const capture::RgbaImage& img) {
  // A wrong size returns from here at once, before a pixel would be read outside the buffer. The
  // highest values are 40 * 5 = 200 and 60 * 3 = 180, so none wraps in a byte.
  ASSERT_EQ(img.width, 6);
  ASSERT_EQ(img.height, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x)
      EXPECT_EQ(testing::pixel(img, x, y),
                (std::vector<std::uint8_t>{static_cast<std::uint8_t>(40 * x),
                                           static_cast<std::uint8_t>(60 * y), 7, 255}));
}

TEST(CaptureBusRoutes, PortalPictureIsReadAndItsFileDeleted) {
  testing::TempDir dir;
  FakeScreenshotServices fake(dir.path().string());
  auto img = capture::portal_screenshot();
  ASSERT_TRUE(img.ok()) << img.error();
  expect_small_picture(*img);
  // Declared after fake, the lock is released before fake's destructor joins the service thread.
  std::lock_guard lock(fake.mutex);
  // An empty name would make the check below pass without a picture ever having been made.
  ASSERT_FALSE(fake.last_portal_file.empty());
  EXPECT_FALSE(fs::exists(fake.last_portal_file));
}

TEST(CaptureBusRoutes, PortalRefusalIsAFailure) {
  testing::TempDir dir;
  // The user cancelled / the portal could not.
  FakeScreenshotServices fake(dir.path().string(), {.portal_response = 1});
  auto img = capture::portal_screenshot();
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error(), "The screenshot portal refused the request (response 1)");
}

// An answer that comes after the wait has given up still carries a picture on disk: it is
// deleted when it arrives.
TEST(CaptureBusRoutes, PortalPictureOfALateAnswerIsDeleted) {
  testing::TempDir dir;
  FakeScreenshotServices fake(dir.path().string(), {.portal_delay_ms = 1000});
  // The wait ends after 100 ms and the signal comes about 1000 ms after the call, so the deletion
  // can only happen once this has returned. fake stays alive meanwhile, as its loop sends the
  // signal.
  auto img = capture::portal_screenshot(std::chrono::milliseconds(100));
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error(), "The screenshot portal did not answer in time");
  std::string file;
  {
    // The name is copied in a short scope so the lock is not held during the wait.
    std::lock_guard lock(fake.mutex);
    file = fake.last_portal_file;
  }
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(
      testing::wait_until([&] { return !fs::exists(file); }, std::chrono::milliseconds(50)));
}

TEST(CaptureBusRoutes, GnomeShellPictureInPrivateDirectoryRemovedAfterwards) {
  testing::TempDir dir;
  FakeScreenshotServices fake(dir.path().string());
  auto img = capture::gnome_shell_screenshot();
  ASSERT_TRUE(img.ok()) << img.error();
  expect_small_picture(*img);
  std::lock_guard lock(fake.mutex);
  ASSERT_FALSE(fake.last_shell_file.empty());
  EXPECT_FALSE(fs::exists(fake.last_shell_file));
  EXPECT_FALSE(fs::exists(fs::path(fake.last_shell_file).parent_path()));
}

TEST(CaptureBusRoutes, GnomeShellFailure) {
  testing::TempDir dir;
  FakeScreenshotServices fake(dir.path().string(), {.shell_success = false});
  auto img = capture::gnome_shell_screenshot();
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error(), "GNOME Shell did not take the screenshot");
  std::lock_guard lock(fake.mutex);
  // No file was written in this case, so it is the folder alone that shows whether a failed call
  // cleans up.
  EXPECT_FALSE(fs::exists(fs::path(fake.last_shell_file).parent_path()));
}

}  // namespace
}  // namespace vantrelo
