/*
 * Shared helpers for handlers: reading an argument that may be absent, building success and
 * failure replies, and pushing an event from another task.
 */
#include "ipc/replies.hpp"

#include "app/app_state.hpp"
#include "shell/tasks.hpp"
#include "windows/windows.hpp"

namespace vantrelo {

Json channel_arg(const Json& args, std::size_t i) {
  if (!args.is_array() || args.size() <= i) return Json();
  return args[i];
}

Json fail_reply(std::string_view text) {
  return Json{{"success", false}, {"error", std::string(text)}};
}

Json spread_success_reply(const Json& value) {
  Json reply{{"success", true}};
  if (value.is_object()) {
    // Copied after "success" is set, so a "success" key in `value` replaces it; a non-object adds
    // nothing.
    for (auto it = value.begin(); it != value.end(); ++it) reply[it.key()] = it.value();
  }
  return reply;
}

void emit_to_window_later(AppState& app, std::string label, std::string event, Json payload,
                          bool just_created) {
  // The texts and payload are moved into the task, but `app` is held by reference and must outlive
  // it.
  auto run_delayed_emit = [&app, label = std::move(label), event = std::move(event),
                           payload = std::move(payload)] {
    emit_to_window(app, label, event, payload);
  };
  if (just_created)
    shell::run_after(kJustCreatedEmitDelay, std::move(run_delayed_emit));
  else
    shell::run_in_pool(std::move(run_delayed_emit));
}

}  // namespace vantrelo
