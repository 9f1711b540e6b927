#pragma once
// The command `ipc`: checks the channel name and runs its handler. Only two things refuse a
// call: arguments that cannot be read and an unknown channel; every handler failure is a reply.
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_source.hpp"
#include "ipc/channel_table.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace vantrelo {

inline constexpr std::string_view kChannelPrefix = "vantrelo:";

struct ChannelCall {
  std::string channel;
  Json args;  // an array
};

// Reads what the page posted: {"channel": string, "args": array}. The error is the refusal.
Result<ChannelCall> read_channel_call(const Json& message);

// The source whose speech and audio calls ("vantrelo:sttStreamStart", "vantrelo:sttStreamSend",
// "vantrelo:sttStreamStop", "vantrelo:loopbackStart", "vantrelo:loopbackStop") must run in the
// order the page sent them, read from the first argument as each of those channels reads it;
// nullopt for every other call (and for a message that is not a call).
std::optional<AudioSource> ordered_call_source(const Json& message);

// Whether the call is a settings save ("vantrelo:saveConfig"): every save, from either page,
// takes effect in the order it was sent, so an earlier one never overwrites a later one.
bool is_settings_save(const Json& message);

// Runs one call against `table`: "unknown channel" for a name without the prefix, "unknown
// channel <name>" for a prefixed name that is not in the table.
Result<Json> dispatch_channel(const ChannelTable& table, AppState* app, std::string caller,
                              std::string channel, Json args);

// The reply of a call whose channel answers where the call arrives (a short call that never
// blocks); nullopt for every other call, which then runs through ipc() in the pool.
std::optional<Json> answer_at_once(AppState& app, const std::string& caller, const Json& message);

// The command as the page calls it: reads the message, then dispatches on channel_table().
Result<Json> ipc(AppState& app, const std::string& caller, const Json& message);

}  // namespace vantrelo
