/*
 * Turns a page's message into one handler run. answer_at_once is the short route: it gives nullopt
 * for whatever it cannot serve, malformed messages included, so that ipc can run the call or word
 * the refusal. ipc reads the message strictly and passes channel and arguments to
 * dispatch_channel. Both routes build the context through call_context, so handlers see the same
 * shape either way. ordered_call_source and is_settings_save only classify a message and run
 * nothing.
 */
#include "ipc/dispatch.hpp"

#include "app/app_state.hpp"

namespace vantrelo {

Result<ChannelCall> read_channel_call(const Json& message) {
  const Json* channel = json_member(message, "channel");
  if (!channel || !channel->is_string())
    return fail("invalid args `channel` for command `ipc`: expected a string");
  const Json* args = json_member(message, "args");
  if (!args || !args->is_array())
    return fail("invalid args `args` for command `ipc`: expected an array");
  return ChannelCall{channel->get<std::string>(), *args};
}

std::optional<AudioSource> ordered_call_source(const Json& message) {
  auto call = read_channel_call(message);
  if (!call) return std::nullopt;
  const std::string& c = call->channel;
  // No arguments gives null, the same value the handler gets as payload, so both parse the same
  // source. The two channel families use different parsers, which must match those in the media
  // channels.
  const Json source = call->args.empty() ? Json() : call->args[0];
  if (c == "vantrelo:sttStreamStart" || c == "vantrelo:sttStreamSend" ||
      c == "vantrelo:sttStreamStop")
    return speech_source_name(source);
  if (c == "vantrelo:loopbackStart" || c == "vantrelo:loopbackStop")
    return parse_audio_source(source);
  return std::nullopt;
}

bool is_settings_save(const Json& message) {
  const Json* channel = json_member(message, "channel");
  // A channel that is not a string compares unequal, so no type check is needed.
  return channel && *channel == "vantrelo:saveConfig";
}

namespace {

CallContext call_context(AppState* app, std::string caller, std::string channel, Json args) {
  if (!args.is_array()) args = Json::array();
  CallContext call;
  call.app = app;
  call.caller = std::move(caller);
  // Copied out before `args` is moved from on the next line.
  call.payload = args.empty() ? Json() : args[0];
  call.args = std::move(args);
  call.channel = std::move(channel);
  return call;
}

}  // namespace

Result<Json> dispatch_channel(const ChannelTable& table, AppState* app, std::string caller,
                              std::string channel, Json args) {
  if (channel.size() < kChannelPrefix.size() ||
      std::string_view(channel).substr(0, kChannelPrefix.size()) != kChannelPrefix)
    return fail("unknown channel");
  // Looked up before `channel` is moved into the context; the entry lives in the table, so the
  // move does not affect it.
  const ChannelEntry* entry = table.find(channel);
  if (!entry) return fail("unknown channel " + channel);
  CallContext call = call_context(app, std::move(caller), std::move(channel), std::move(args));
  return entry->handler(call);
}

std::optional<Json> answer_at_once(AppState& app, const std::string& caller, const Json& message) {
  const Json* channel = json_member(message, "channel");
  if (!channel || !channel->is_string()) return std::nullopt;
  const ChannelEntry* entry = channel_table().find(channel->get_ref<const std::string&>());
  if (!entry || !entry->at_once) return std::nullopt;
  const Json* args = json_member(message, "args");
  if (!args || !args->is_array()) return std::nullopt;  // refused in the pool, as any call
  CallContext call = call_context(&app, caller, entry->name, *args);
  return entry->at_once(call);
}

Result<Json> ipc(AppState& app, const std::string& caller, const Json& message) {
  auto call = read_channel_call(message);
  if (!call) return fail(call.error());
  return dispatch_channel(channel_table(), &app, caller, std::move(call->channel),
                          std::move(call->args));
}

}  // namespace vantrelo
