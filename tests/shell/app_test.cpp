// Start-up rules that need no display: arguments, permissions, the command filter, the cursor
// flags pushed to the overlay and the single-instance names.
#include <glib.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "config/config_store.hpp"
#include "fsio/read_file.hpp"
#include "main/app.hpp"
#include "shell/single_instance.hpp"
#include "support/event_recorder.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "token/token_store.hpp"
#include "windows/windows.hpp"

namespace vantrelo {
namespace {

TEST(Start, HiddenFlagNeedsTheExactArgument) {
  struct Case {
    std::vector<std::string> argv;
    bool hidden;
  };
  const Case cases[] = {
      {{"vantrelo"}, false},
      {{"vantrelo", "--hidden"}, true},
      {{"vantrelo", "--other", "--hidden", "x"}, true},
      {{"--hidden"}, true},  // the program path counts too
      {{"vantrelo", "--hidden=1"}, false},
      {{"vantrelo", "--hiddenx"}, false},
      {{"vantrelo", "--HIDDEN"}, false},
      {{"vantrelo", "-hidden"}, false},
      {{"vantrelo", " --hidden"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hidden_flag(c.argv), c.hidden) << c.argv.back();
}

TEST(Start, PermissionsAllowTheMicrophoneAlone) {
  using K = shell::PermissionKind;
  struct Case {
    shell::PermissionRequest request;
    bool allowed;
  };
  const Case cases[] = {
      {{K::UserMedia, true, false}, true},
      {{K::UserMedia, true, true}, false},
      {{K::UserMedia, false, true}, false},
      {{K::UserMedia, false, false}, false},  // screen capture
      {{K::Geolocation, false, false}, false},
      {{K::Notifications, false, false}, false},
      {{K::PointerLock, false, false}, false},
      {{K::Other, true, false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(on_permission_request(c.request), c.allowed);
}

TEST(Start, OnlyTheIpcCommandIsAccepted) {
  auto state = std::make_shared<AppState>();
  register_app_state(state);
  for (std::string name : {"IPC", "ipcx", "Ipc", "", "drag", " ipc"}) {
    shell::Invocation call{name, "setup", Json(), [](Result<Json>) {}};
    EXPECT_FALSE(handle_invoke(call)) << name;
  }
  std::promise<Result<Json>> replied;
  shell::Invocation call{"ipc", "setup",
                         Json{{"channel", "vantrelo:noSuchChannel"}, {"args", Json::array()}},
                         [&](Result<Json> r) { replied.set_value(std::move(r)); }};
  EXPECT_TRUE(handle_invoke(call));
  auto reply = replied.get_future();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = reply.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "unknown channel vantrelo:noSuchChannel");
}

// Short calls that never block are answered on the thread they arrive on (the GUI thread in
// the program) before the command returns; calls that may block run in the pool. The settings
// view waits in the pool while the token file has not been read (that read may need the keyring).
TEST(Start, ShortCallsAreAnsweredWhereTheyArriveTheRestInThePool) {
  testing::TempDir dir;
  auto state = std::make_shared<AppState>();
  state->config = load_config_store(dir.path());
  state->token = new_token_store(dir.path());
  register_app_state(state);
  struct Case {
    const char* channel;
    Json args;
    bool where_it_arrived;
    bool answered;
  };
  const Case cases[] = {
      {"vantrelo:getConfig", Json::array(), false, true},  // the token is read in the pool
      {"vantrelo:getConfig", Json::array(), true, true},   // then known
      {"vantrelo:getWindowState", Json::array(), true, true},
      {"vantrelo:getCursorMasked", Json::array(), true, true},
      {"vantrelo:getCursorNative", Json::array(), true, true},
      {"vantrelo:perfReport", Json::array({1}), true, true},
      {"vantrelo:sessionActive", Json::array(), true, true},
      {"vantrelo:sessionState", Json::array({{{"listening", true}}}), true, true},
      {"vantrelo:saveConfig", Json::array({{{"notes", "x"}}}), false, true},  // writes a file
      {"vantrelo:getWindowState", Json("not an array"), false, false},        // refused in the pool
      {"vantrelo:noSuchChannel", Json::array(), false, false},
  };
  for (const auto& c : cases) {
    std::promise<std::pair<std::thread::id, bool>> replied;
    shell::Invocation call{"ipc", "setup", Json{{"channel", c.channel}, {"args", c.args}},
                           [&](Result<Json> r) {
                             replied.set_value({std::this_thread::get_id(), r.ok()});
                           }};
    ASSERT_TRUE(handle_invoke(call));
    auto on = replied.get_future();
    ASSERT_EQ(on.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.channel;
    auto [thread, ok] = on.get();
    EXPECT_EQ(thread == std::this_thread::get_id(), c.where_it_arrived) << c.channel;
    EXPECT_EQ(ok, c.answered) << c.channel;
  }
  EXPECT_EQ(get_config_value(*state->config, "notes"), "x");
}

// A page's saves take effect in the order it sent them: the last one sent is what stays, in
// memory and on disk, however the pool's threads are scheduled (the setup page's debounced
// context save, sent before a later one, once overwrote it on a busy machine).
TEST(Start, SettingsSavesTakeEffectInTheOrderTheyWereSent) {
  testing::TempDir dir;
  auto state = std::make_shared<AppState>();
  state->config = load_config_store(dir.path());
  register_app_state(state);
  constexpr int kSaves = 100;
  std::mutex lock;
  std::condition_variable replied;
  int answered = 0;
  int failed = 0;
  for (int i = 0; i < kSaves; ++i) {
    Json args = Json::array({Json{{"notes", std::to_string(i)}, {"model", std::to_string(i)}}});
    shell::Invocation call{"ipc", i % 2 ? "overlay" : "setup",
                           Json{{"channel", "vantrelo:saveConfig"}, {"args", std::move(args)}},
                           [&](Result<Json> r) {
                             std::lock_guard g(lock);
                             ++answered;
                             if (!r.ok()) ++failed;
                             replied.notify_all();
                           }};
    ASSERT_TRUE(handle_invoke(call));
  }
  {
    std::unique_lock g(lock);
    ASSERT_TRUE(replied.wait_for(g, testing::test_time_left(), [&] { return answered == kSaves; }));
    EXPECT_EQ(failed, 0);
  }
  const std::string last = std::to_string(kSaves - 1);
  EXPECT_EQ(get_config_value(*state->config, "notes"), last);
  EXPECT_EQ(get_config_value(*state->config, "model"), last);
  std::string text;
  ASSERT_EQ(read_whole_file(state->config->path(), text), ReadState::kOk);
  auto stored = parse_json(text);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["notes"], last);
  EXPECT_EQ((*stored)["model"], last);
}

TEST(Start, CursorFlagsArePushedOnlyWhenTheyChange) {
  testing::TempDir dir;
  AppState app;
  app.config = load_config_store(dir.path());
  auto recorder = std::make_shared<testing::EventRecorder>();
  app.events = recorder;

  struct Step {
    std::optional<Json> store;          // value of "hideCursorInShare" to store first
    std::optional<bool> pushed_native;  // nullopt: no push
  };
  const Step steps[] = {
      {std::nullopt, false},  // absent: default true, so not native
      {std::nullopt, std::nullopt}, {Json(false), true},           {Json(false), std::nullopt},
      {Json("false"), false},  // text is not a boolean
      {Json(true), std::nullopt},   {Json(nullptr), std::nullopt}, {Json(false), true},
  };
  for (const auto& step : steps) {
    if (step.store) set_config_value(*app.config, "hideCursorInShare", *step.store);
    refresh_cursor_masking(app);
    auto events = recorder->take();
    if (!step.pushed_native) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].window, "overlay");
    EXPECT_EQ(events[0].event, "vantrelo:cursorMasked");
    EXPECT_EQ(events[0].payload, Json(false));
    EXPECT_EQ(events[1].window, "overlay");
    EXPECT_EQ(events[1].event, "vantrelo:cursorNative");
    EXPECT_EQ(events[1].payload, Json(*step.pushed_native));
    std::lock_guard lock(app.cursor_flags_lock);
    ASSERT_TRUE(app.cursor_flags);
    EXPECT_EQ(app.cursor_flags->native, *step.pushed_native);
  }
}

TEST(Start, CursorTaskPushesOnceAtStart) {
  testing::TempDir dir;
  auto app = std::make_shared<AppState>();
  app->config = load_config_store(dir.path());
  auto recorder = std::make_shared<testing::EventRecorder>();
  app->events = recorder;
  cursor_refresh_task(*app);
  // The task runs for the life of the process, so the state it reads is held as long, as the
  // program holds its registered state: by a static that is never destroyed (a static
  // shared_ptr would free it at exit while the task still runs).
  static auto* const kept = new std::vector<std::shared_ptr<AppState>>;
  kept->push_back(app);
  ASSERT_TRUE(recorder->wait_count(2));
  set_config_value(*app->config, "hideCursorInShare", false);
  // The next run of the task picks up the change.
  ASSERT_TRUE(recorder->wait_count(4));
  EXPECT_EQ(recorder->events()[3].payload, Json(true));
}

TEST(Start, SingleInstanceNames) {
  EXPECT_EQ(shell::single_instance_name("app.vantrelo.desktop"),
            "app.vantrelo.desktop.SingleInstance");
  EXPECT_EQ(shell::single_instance_path("app.vantrelo.desktop.SingleInstance"),
            "/app/vantrelo/desktop/SingleInstance");
  EXPECT_EQ(shell::single_instance_path("my-app.x-y.SingleInstance"), "/my_app/x_y/SingleInstance");
}

// The token a launcher gives the program it starts: the Wayland variable first, else the
// startup id; a value that is not plain visible text is no token.
TEST(Start, TheLaunchsActivationTokenComesFromItsEnvironment) {
  struct Case {
    const char* activation;  // XDG_ACTIVATION_TOKEN, nullptr: unset
    const char* startup;     // DESKTOP_STARTUP_ID
    std::string token;
  };
  const std::string too_long(2000, 'a');
  const Case cases[] = {
      {nullptr, nullptr, ""},
      {"wl-token_TIME0", nullptr, "wl-token_TIME0"},
      {nullptr, "x11-id_TIME42", "x11-id_TIME42"},
      {"wl-token", "x11-id", "wl-token"},
      {"", "x11-id", "x11-id"},
      {"has space", "x11-id", "x11-id"},
      {"new\nline", nullptr, ""},
      {too_long.c_str(), nullptr, ""},
  };
  for (const auto& c : cases) {
    auto put = [](const char* name, const char* value) {
      if (value)
        g_setenv(name, value, TRUE);
      else
        g_unsetenv(name);
    };
    put("XDG_ACTIVATION_TOKEN", c.activation);
    put("DESKTOP_STARTUP_ID", c.startup);
    EXPECT_EQ(shell::launch_activation_token(), c.token)
        << (c.activation ? c.activation : "(unset)") << " / "
        << (c.startup ? c.startup : "(unset)");
  }
  g_unsetenv("XDG_ACTIVATION_TOKEN");
  g_unsetenv("DESKTOP_STARTUP_ID");
}

TEST(Start, DirectoriesAreNamedByTheIdentifier) {
  auto config = resolve_config_dir("app.vantrelo.desktop");
  auto data = resolve_data_dir("app.vantrelo.desktop");
  ASSERT_TRUE(config.ok());
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(config->filename(), "app.vantrelo.desktop");
  EXPECT_EQ(data->filename(), "app.vantrelo.desktop");
  EXPECT_NE(*config, *data);
}

}  // namespace
}  // namespace vantrelo
