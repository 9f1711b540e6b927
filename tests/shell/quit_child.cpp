// A program run by the lifecycle test: opens the setup window, closes it (the process must go
// on), opens it again and lets its page end the program through the channel named in argv[1].
#include <cstdio>
#include <thread>

#include "bridge/bridge_script.hpp"
#include "config/config_store.hpp"
#include "convo/messages.hpp"
#include "convo/service.hpp"
#include "main/app.hpp"
#include "session_support.hpp"
#include "shell/shell.hpp"
#include "windows/windows.hpp"

using namespace vantrelo;

namespace {

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// Until our page (not the blank document a new view starts with) has loaded.
bool wait_page(const char* label) {
  return vantrelo::testing::wait_until(
      [&] {
        auto ready = shell::run_page_script(
            label,
            "return location.protocol === 'vantrelo:' && document.readyState === 'complete';");
        return ready.ok() && *ready == Json(true);
      },
      std::chrono::milliseconds(50));
}

}  // namespace

int main(int argc, char** argv) {
  std::string channel = argc > 1 ? argv[1] : "vantrelo:quit";
  if (!shell::init()) return 3;
  shell::set_asset_lookup([](std::string_view path) -> std::optional<shell::Asset> {
    if (path != "src/renderer/setup/index.html") return std::nullopt;
    static const std::string page = "<!doctype html><p>setup</p>";
    return shell::Asset{page, "text/html"};
  });
  shell::set_init_script(std::string(shell_api_script()));
  shell::set_command_handler(handle_invoke);
  auto app = vantrelo::testing::make_test_app(false);
  set_config_value(*app->state->config, "minimizeToTray", false);
  shell::add_exit_hook([] { say("exit hooks ran"); });

  // An answer still streaming when the program ends.
  auto& service = *app->state->conversation_service;
  auto made = service.create_conversation("general");
  if (!made) return 4;
  std::string id = (*made)["id"];
  if (!append_message(service.files(), id,
                      Json{{"id", "q1"}, {"role", "user"}, {"content", "Why?"}}) ||
      !append_message(
          service.files(), id,
          Json{{"id", "a1"}, {"role", "assistant"}, {"content", ""}, {"status", "streaming"}}))
    return 4;
  auto partial = std::make_shared<PartialText>();
  partial->append("half an answer");
  auto cancel = std::make_shared<CancelSignal>();
  service.registry().insert(
      id, AnswerStream{"a1", cancel, partial, service.registry().take_stream_id()});
  std::printf("store %s %s\n", (app->dir / "data" / "conversations").c_str(), id.c_str());

  std::thread script([&] {
    if (!wait_page("setup")) return say("setup page did not load");
    shell::close_window("setup");
    while (shell::window_exists("setup"))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // The loop still runs: the window can be made again.
    if (!open_setup_window(*app->state) || !wait_page("setup"))
      return say("setup window did not open again");
    say("still running after the last window closed");
    if (!shell::run_page_script("setup", "window.__vantreloShell.invoke('ipc', {channel: '" +
                                             channel + "', args: []}); return true;"))
      say("the quit call could not be made");
  });
  script.detach();
  int code = shell::run_loop([&] { open_setup_window(*app->state); });
  say("loop ended");
  shell::exit_now(code);
}
