/*
 * Backs the window tests with one shell per process and a fresh application state per call. Page
 * HTML goes into a shared map that the asset lookup reads under the same lock. States are wired
 * from stores in a temporary directory and then registered, and channel calls run on a worker
 * while the calling thread keeps its loop turning.
 */
#include "session_support.hpp"

#include <glib.h>

#include "bridge/bridge_script.hpp"
#include "config/config_store.hpp"
#include "convo/service.hpp"
#include "ipc/dispatch.hpp"
#include "main/app.hpp"
#include "stt/speech_state.hpp"
#include "token/token_store.hpp"
#include "windows/windows.hpp"

namespace vantrelo::testing {
namespace {

std::mutex pages_lock;
std::map<std::string, std::string, std::less<>>& pages() {
  // Allocated and never freed, so a lookup during process exit still finds a live map.
  static auto* p = new std::map<std::string, std::string, std::less<>>;
  return *p;
}

}  // namespace

void set_test_page(const std::string& path, std::string html) {
  std::lock_guard lock(pages_lock);
  pages()[path] = std::move(html);
}

void start_test_shell() {
  // The static keeps the first outcome: if init fails, later calls do not retry and fail the
  // assertion below too.
  static bool started = [] {
    if (!shell::init()) return false;
    shell::set_asset_lookup([](std::string_view path) -> std::optional<shell::Asset> {
      std::lock_guard lock(pages_lock);
      auto it = pages().find(path);
      if (it == pages().end()) return std::nullopt;
      // Pages are never replaced while a window shows them.
      return shell::Asset{it->second, "text/html"};
    });
    // Pages call through the shell's page API, as the program's pages do.
    shell::set_init_script(std::string(shell_api_script()));
    shell::set_command_handler(handle_invoke);
    shell::set_permission_handler(on_permission_request);
    return true;
  }();
  ASSERT_TRUE(started) << "no display";
}

std::shared_ptr<TestApp> make_test_app(bool record) {
  // Holds each app until the process ends, which keeps the raw pointer captured by `open_url`
  // valid.
  static auto* kept = new std::vector<std::shared_ptr<TestApp>>;
  auto t = std::make_shared<TestApp>();
  kept->push_back(t);
  auto state = std::make_shared<AppState>();
  state->config = load_config_store(t->dir / "config");
  state->token = new_token_store(t->dir / "config");
  state->speech = create_speech_state(state->config, state->token);
  if (record) {
    t->recorder = std::make_shared<EventRecorder>();
    state->events = t->recorder;
  } else {
    state->events = std::make_shared<WindowEventSink>();
  }
  auto files = std::make_shared<ConversationFiles>(t->dir / "data" / "conversations");
  // The service is handed `state->events`, so the sink has to be chosen before this.
  state->conversation_service = new_conversation_service(files, state->events);
  TestApp* app = t.get();
  state->open_url = [app](std::string_view url) {
    std::lock_guard lock(app->opened_lock);
    app->opened.emplace_back(url);
  };
  register_app_state(state);
  t->state = state;
  return t;
}

void close_all_windows() {
  for (const auto& label : shell::window_labels()) shell::close_window(label);
  pump_until([] { return shell::window_labels().empty(); });
}

Result<Json> call_channel(AppState& app, const std::string& caller, const std::string& channel,
                          Json args) {
  Json message{{"channel", channel}, {"args", std::move(args)}};
  // Capturing by reference works because on_worker returns only after the worker has finished.
  return on_worker([&] { return ipc(app, caller, message); });
}

}  // namespace vantrelo::testing
