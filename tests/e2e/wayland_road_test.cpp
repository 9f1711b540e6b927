// The main road under a Wayland compositor: headless sway (tests/capture/wayland_session.sh runs
// this program inside it), the program on GTK's Wayland backend. Keys go through the virtual
// keyboard protocol (wtype); the compositor gives no pointer, so buttons are pressed through
// the accessibility tree, as assistive technology presses them. Pictures come from grim.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include "e2e/desktop.hpp"
#include "fake_backend/try_backend.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

extern char** environ;

namespace vantrelo::testing {
namespace {

constexpr std::string_view kSetup = "Vantrelo: Setup";
constexpr std::string_view kOverlay = "Vantrelo";

bool bus_name_owned(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return owned;
}

// The Wayland session brings no keyring: an unlocked one on its bus, as a desktop has.
class Keyring {
 public:
  Keyring() {
    const char* argv[] = {"sh", "-c",
                          "printf '\\n' | exec gnome-keyring-daemon --foreground --unlock "
                          "--components=secrets >/dev/null 2>&1",
                          nullptr};
    if (posix_spawnp(&pid_, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = 0;
    eventually([] { return bus_name_owned("org.freedesktop.secrets"); });
  }
  ~Keyring() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = 0;
};

TEST(WaylandRoad, SignInAskAndEnd) {
  ASSERT_TRUE(std::getenv("WAYLAND_DISPLAY")) << "run inside wayland_session.sh";
  // The keyring started below keeps its files under the data directory: the caller's session
  // (whose keyring daemon has those files open) must not be reached through it.
  const std::string session_home = std::getenv("HOME");
  for (const char* dir : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    const char* value = std::getenv(dir);
    if (value) {
      EXPECT_EQ(std::string(value).rfind(session_home + "/", 0), 0u) << dir << "=" << value;
    }
  }
  Keyring keyring;
  ASSERT_TRUE(bus_name_owned("org.freedesktop.secrets"));
  Desktop desk(Desktop::Wayland{});
  FakeBackend backend;
  serve_try_backend(backend, {});
  TempDir home;
  Program app(desk, {.server_url = backend.base_url(), .home = home.path()});
  auto screen = [&](std::string_view document) {
    return "\n--- what the window shows:\n" + app.text(document) + "--- program log:\n" + app.log();
  };

  ASSERT_TRUE(app.focus(kSetup, Role::kEntry, "EMAIL")) << screen(kSetup);
  desk.type("grace@example.com");
  // The whole address is in its field before the focus moves on: on a busy machine the move
  // could otherwise overtake the last keys.
  ASSERT_TRUE(app.wait_text(kSetup, "EMAIL grace@example.com")) << screen(kSetup);
  desk.picture("wayland-first-start");
  ASSERT_TRUE(app.focus(kSetup, Role::kPasswordText, "PASSWORD"));
  desk.type("cobol");
  desk.key("Return");
  ASSERT_TRUE(app.wait_text(kSetup, "Connected: 3 models available.")) << screen(kSetup);
  auto logins = backend.requests_to("/v1/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(json_string_or_empty(*logins[0].json(), "email"), "grace@example.com");
  desk.picture("wayland-signed-in");

  ASSERT_TRUE(app.press(kSetup, Role::kPushButton, "echo-large"));
  ASSERT_TRUE(app.press(kSetup, Role::kPushButton, "Start Vantrelo"));
  ASSERT_TRUE(app.wait_showing(kOverlay, true)) << screen(kSetup);
  EXPECT_TRUE(app.wait_showing(kSetup, false));
  if (!app.find(kOverlay, Role::kEntry, "")) {
    ASSERT_TRUE(app.press(kOverlay, Role::kPushButton, "Expand/collapse assistant"));
  }
  ASSERT_TRUE(app.focus(kOverlay, Role::kEntry, "")) << screen(kOverlay);
  desk.type("What does a linker do?");
  desk.key("Return");
  ASSERT_TRUE(app.wait_text(kOverlay, "You asked: What does a linker do?")) << screen(kOverlay);
  EXPECT_NE(app.text(kOverlay).find("model echo-large"), std::string::npos);
  desk.picture("wayland-answer");
  auto asks = backend.requests_to("/v1/ask");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(json_string_or_empty(*asks[0].json(), "question"), "What does a linker do?");

  ASSERT_TRUE(
      app.press(kOverlay, Role::kPushButton, "End session, stops listening and the microphone"));
  ASSERT_TRUE(app.wait_showing(kSetup, true)) << screen(kOverlay);
  EXPECT_TRUE(app.wait_text(kSetup, "Session ended.")) << screen(kSetup);
  desk.picture("wayland-setup-returns");
}

}  // namespace
}  // namespace vantrelo::testing
