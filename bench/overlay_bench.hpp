// The real overlay page in a bench process: the application's pages, commands and windows as
// the program serves them, and waits that keep the main loop running.
#pragma once

#include <glib.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "bridge/bridge_script.hpp"
#include "context/app_context.hpp"
#include "main/app.hpp"
#include "shell/shell.hpp"
#include "windows/windows.hpp"

namespace vantrelo::bench {

// Runs the main loop for `ms` milliseconds.
inline void pump_for(int ms) {
  const gint64 end = g_get_monotonic_time() + static_cast<gint64>(ms) * 1000;
  while (g_get_monotonic_time() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(1000);
  }
}

// True once `expression` holds in the overlay page, within `seconds`.
inline bool wait_for(const std::string& expression, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    auto r = shell::run_page_script("overlay", "return !!(" + expression + ");");
    if (r.ok() && *r == Json(true)) return true;
    pump_for(10);
  }
  return false;
}

// The shell with the program's pages, page API and commands, and the application's state under
// `app_id`. False when the shell cannot start.
inline bool start_app(const char* app_id) {
  shell::prepare_engine_processes();  // the engine as the program runs it
  if (!shell::init()) return false;
  static AppContext context = build_app_context(asset_table());
  shell::set_asset_lookup([](std::string_view path) -> std::optional<shell::Asset> {
    auto asset = context.asset(path);
    if (!asset) return std::nullopt;
    return shell::Asset{asset->body, std::string(asset->content_type)};
  });
  shell::set_init_script(initialization_script());
  shell::set_command_handler(handle_invoke);
  setup_app(app_id, true);
  return true;
}

// A made-up conversation whose answer is streaming, shown in the opened panel: chunks for
// message "bench-a" of conversation "bench-c" paint into it.
constexpr std::string_view kStreamingAnswer = R"JS(
conversationId = 'bench-c';
messages = [{ id: 'bench-q', role: 'user', content: 'Top k of a stream?' },
            { id: 'bench-a', role: 'ai', content: '', status: 'streaming' }];
currentAiId = 'bench-a';
streaming = true;
expandPanel();
renderMessages();
return null;
)JS";

// Opens the overlay window and waits until its page has loaded and `ready` holds in it, then
// runs `probe` there. False (with the reason on stderr) when any step fails.
inline bool open_overlay(const std::string& ready, std::string_view probe) {
  if (!open_overlay_window(*app_state_handle())) {
    std::fprintf(stderr, "the overlay window did not open\n");
    return false;
  }
  if (!wait_for(ready + " && document.readyState === 'complete'", 30)) {
    std::fprintf(stderr, "the overlay page did not load\n");
    return false;
  }
  auto r = shell::run_page_script("overlay", probe);
  if (!r.ok()) {
    std::fprintf(stderr, "probe: %s\n", r.error().c_str());
    return false;
  }
  return true;
}

}  // namespace vantrelo::bench
