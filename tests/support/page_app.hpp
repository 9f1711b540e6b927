#pragma once
// The real application in a test process, for tests of the pages in their real web views.
//
//   auto& app = testing::PageApp::get();      // once per process, before anything touches GTK
//   app.backend().on("GET", "/v1/me", Reply::json(200, {...}));
//   ASSERT_TRUE(app.wait_loaded("setup"));   // the setup window opens as the program starts
//   Json v = app.run("setup", "return document.title;");          // a function body; may await
//   ASSERT_TRUE(app.wait_for("setup", "document.querySelector('#x') !== null"));
//   app.click("setup", "#tb-close");          // dispatched mouse events at the element's centre
//   app.type("setup", "#email", "a@b.c");     // value set, then input and change events
//   app.key("setup", "#email", "Escape");     // keydown + keyup; false when cancelled
//   ASSERT_TRUE(app.xclick("setup", "#btn")); // a real pointer click by xdotool
//   ASSERT_TRUE(app.xkey("setup", "Escape")); // real keys by xdotool (xdotool key syntax)
//   app.xdrag("setup", ".titlebar__brand", 60, 40);  // press, move, release
//   app.snapshot("setup", "signed-out");      // test-output/<program>/signed-out.png
//   EXPECT_EQ(app.console_errors("setup"), std::vector<std::string>{});
//   EXPECT_EQ(app.failed_assets(), std::vector<std::string>{});
//   EXPECT_EQ(app.calls("vantrelo:minimize").size(), 1u);  // {"label", "channel", "args"}
//   Json reply = app.start_session({{"conversation", "new"}});  // opens and loads "overlay"
//
// What it builds is what the program builds at start: the shell with main's command,
// permission and link handlers, the real asset table and bridge, the single-instance service
// and the setup hook (stores under a fresh temp dir, the back-end client, the conversation
// store, the speech state, the tray, the setup window). Differences, all for running beside
// other test programs in one session:
// - it runs on an X server of its own (Xvfb, 1280x800), so windows of other programs of the
//   session never take its focus or pointer, unless the test set DISPLAY (or a Wayland
//   display) itself before the first call;
// - the application identifier is "app.vantrelo.test." + the program's name, so the config and
//   data directories and the instance name on the session bus are the program's own;
// - XDG_CONFIG_HOME and XDG_DATA_HOME point into a temp dir removed at exit;
// - VANTRELO_SERVER_URL is the fixture's FakeBackend on 127.0.0.1;
// - the global shortcuts are not grabbed (key grabs are global to the X server);
// - links and "vantrelo:openExternal" are recorded (opened_urls), never opened;
// - every page also gets a recorder after the bridge: console.error and console.warn,
//   uncaught errors, unhandled rejections, resources that failed to load and policy refusals.
//
// The test thread is the GUI thread: every helper runs the loop while it waits. Register the
// program with vantrelo_page_tests (tests/CMakeLists.txt): it links this fixture and keeps the
// program apart from the tray tests and from other programs pressing real keys.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "support/fake_backend.hpp"
#include "support/wait.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace vantrelo::testing {

class PageApp {
 public:
  // Starts the application on the first call; later calls return the same one.
  static PageApp& get();
  // The same, a later start: `earlier_run` first leaves in the application's folders (the
  // config and data directories, made) what an earlier run left there. Only the first call of
  // either starts the application.
  using EarlierRun = std::function<void(const std::filesystem::path& config_dir,
                                        const std::filesystem::path& data_dir)>;
  static PageApp& get_after(const EarlierRun& earlier_run);

  const std::string& identifier() const { return identifier_; }
  FakeBackend& backend() { return *backend_; }
  AppState& state();
  // The temp dir holding "config" and "data" (the XDG bases).
  const std::filesystem::path& home() const { return home_; }
  // "<VANTRELO_BINARY_DIR>/test-output/<program name>", made on first use.
  std::filesystem::path output_dir();

  // Runs the loop of this thread for a while, or until `done` holds (false on timeout). Waits
  // share the test's one deadline (support/wait.hpp) unless given a timeout of their own.
  void pump(std::chrono::milliseconds span);
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = test_time_left());

  // Waits until the window exists and its own page ("setup" or "overlay") has loaded.
  bool wait_loaded(std::string_view label, std::chrono::milliseconds timeout = test_time_left());
  // Runs a function body in the page (it may await); a failure is a test failure and null.
  Json run(std::string_view label, std::string_view script);
  Result<Json> try_run(std::string_view label, std::string_view script);
  // Polls the expression in the page until it is truthy.
  bool wait_for(std::string_view label, std::string_view expression,
                std::chrono::milliseconds timeout = test_time_left());

  // Events dispatched by script on the first element matching `selector`; false when there
  // is none (a test failure).
  bool click(std::string_view label, std::string_view selector);
  bool type(std::string_view label, std::string_view selector, std::string_view text);
  // keydown then keyup with `key` (a KeyboardEvent key); an empty selector means the focused
  // element. Returns whether the keydown went uncancelled; null when nothing was found.
  Json key(std::string_view label, std::string_view selector, std::string_view key);

  // Real input through the X server (xdotool): the window is raised and focused first, and
  // the call waits until the page received it. False (a test failure) when it did not arrive.
  bool xclick(std::string_view label, std::string_view selector);
  bool xkey(std::string_view label, std::string_view keys);
  bool xtype(std::string_view label, std::string_view text);
  // Keys pressed one right after the other, as fast typing does (each in xdotool key syntax);
  // the call waits until the page received them all.
  bool xkeys_at_once(std::string_view label, const std::vector<std::string>& keys);
  // Presses the left button on the element, moves the pointer by (dx, dy) screen pixels and
  // releases it.
  bool xdrag(std::string_view label, std::string_view selector, int dx, int dy);
  // The centre of the first element matching `selector`, in screen pixels.
  std::optional<std::pair<int, int>> screen_point(std::string_view label,
                                                  std::string_view selector);

  // Saves a PNG of the window's web view as output_dir()/<name>.png and returns its path
  // (empty on failure, a test failure).
  std::filesystem::path snapshot(std::string_view label, std::string_view name);

  // What the page's recorder collected since the page loaded (or since clear_console).
  std::vector<std::string> console_errors(std::string_view label);
  std::vector<std::string> console_warnings(std::string_view label);
  void clear_console(std::string_view label);
  // Asset paths the pages asked for that the table does not hold, in order.
  std::vector<std::string> failed_assets();
  // URLs handed to the system opener.
  std::vector<std::string> opened_urls();
  // The pages' calls of "ipc" so far, in order ({"label", "channel", "args"}), all or those
  // of one channel. They go on to the program's own handler unchanged.
  std::vector<Json> calls(std::string_view channel = {});

  // Calls "vantrelo:start" from the setup page and waits for the overlay's page to load.
  Json start_session(const Json& choices);

  PageApp(const PageApp&) = delete;
  PageApp& operator=(const PageApp&) = delete;

 private:
  explicit PageApp(const EarlierRun& earlier_run);
  bool xdotool(const std::vector<std::string>& args);
  // Runs xdotool until the page saw a keydown from it, then waits for `keys` keydowns in all.
  bool xkeys_once(std::string_view label, const std::vector<std::string>& args,
                  std::size_t keys = 1);

  std::string identifier_;
  std::filesystem::path home_;
  std::unique_ptr<FakeBackend> backend_;
};

}  // namespace vantrelo::testing
