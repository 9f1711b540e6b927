#pragma once
// Reply shapes and small helpers shared by the channel groups.
#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "convo/records.hpp"  // CHAT_MODES, normalize_chat_mode
#include "util/json.hpp"

namespace vantrelo {

struct AppState;

// args[i], or null when there are fewer entries (or args is not an array).
Json channel_arg(const Json& args, std::size_t i);

// {"error": text, "success": false}
Json fail_reply(std::string_view text);

// {"success": true} with every member of `value` assigned over it when `value` is an object.
Json spread_success_reply(const Json& value);

inline constexpr std::chrono::milliseconds kJustCreatedEmitDelay{1200};

// Pushes the event without holding up the caller: 1.2 s later when the window was just built
// by this call (its page is still loading), else at once. Runs on the worker pool.
void emit_to_window_later(AppState& app, std::string label, std::string event, Json payload,
                          bool just_created);

}  // namespace vantrelo
