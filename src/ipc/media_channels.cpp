// Channels of speech, audio capture and screen capture: clip transcription, the realtime
// speech probe and streams, loopback audio, screenshots and the sharing check.
#include <exception>
#include <memory>
#include <string>

#include "api/api_client.hpp"
#include "api/http.hpp"
#include "app/app_state.hpp"
#include "audio/audio_capture.hpp"
#include "audio/audio_source.hpp"
#include "capture/capture.hpp"
#include "config/config_store.hpp"
#include "glossary/key_terms.hpp"
#include "ipc/channel_table.hpp"
#include "ipc/replies.hpp"
#include "stt/language.hpp"
#include "stt/speech_state.hpp"
#include "stt/speech_stream.hpp"
#include "stt/wav.hpp"
#include "token/token_store.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "windows/windows.hpp"

namespace vantrelo {

namespace {

constexpr std::uint32_t kClipSampleRate = 16000;

// The mime type quoted as the page sent it, with quotes and backslashes escaped.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A body that cannot be read or is not JSON reads as an empty object.
Json body_json(const HttpResponse& response) {
  if (response.body_error) return Json::object();
  auto parsed = parse_json(response.body);
  return parsed ? *parsed : Json::object();
}

HttpRequest speech_request(std::string method, std::string url, const std::string& token) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back("authorization", "Bearer " + token);
  return request;
}

Json transcribe_audio(CallContext& call) {
  AppState& app = *call.app;
  SpeechState& speech = *app.speech;
  const Json& p = call.payload;
  const std::string mime = json_string_or_empty(p, "mimeType");
  const bool auto_reply = json_true(p, "autoReply");
  if (!mime.empty() && mime != "audio/pcm-f32")
    return fail_reply("Unsupported audio format " + quote_text(mime) +
                      " \xE2\x80\x94 expected Float32 PCM");
  const auto samples = base64_decode(json_string_or_empty(p, "audioDataBase64"));
  if (!samples) return fail_reply("Invalid base64 in the audio data");
  auto wav = encode_wav_pcm16(*samples, kClipSampleRate);
  if (!wav) return fail_reply(wav.error());
  const std::string token = speech.token->get_token();
  if (token.empty()) return fail_reply(kNotConfiguredText);
  // A token that would break its header line is never sent.
  if (!is_sendable_token(token)) return fail_reply(kBadTokenText);

  const ConfigStore& config = *speech.config;
  const auto terms = extract_key_terms(config);
  std::string language = resolve_speech_language(config);
  if (language.empty()) language = "auto";
  Json body{{"audio", base64_encode(*wav)},
            {"mimeType", "audio/wav"},
            {"language", language},
            {"source", auto_reply ? "clip" : "upload"}};
  if (!terms.empty()) body["keyterms"] = terms;

  HttpRequest request =
      speech_request("POST", resolve_server_url(config) + "/v1/transcribe", token);
  request.headers.emplace_back("content-type", "application/json");
  request.body = dump_compact(body);
  request.max_body_bytes = kDocumentReplyBytes;
  // The speech state's plain client: no product user agent, no deadline of its own.
  const HttpOutcome outcome = speech.http->send(request);
  if (outcome.cancelled) return fail_reply("cancelled");
  if (outcome.error) return fail_reply(outcome.error->description);
  // The body's "error" or "HTTP <status>" for a failure; a reply that broke off, grew past its
  // bound or nests too deeply is a failure too, never an empty transcription.
  const Result<Json> reply = read_api_response(outcome.response);
  if (!reply) return fail_reply(reply.error());
  const Json& reply_body = *reply;
  const std::string text = trim(json_string_or_empty(reply_body, "text"));
  if (auto_reply && !text.empty())
    emit_to_window(app, "overlay", "vantrelo:transcription", Json(text));
  const auto engine = json_string(reply_body, "engine");
  return Json{{"success", true},
              {"text", text},
              {"engine", engine ? *engine : "local"},
              {"providerId", json_member_or_null(reply_body, "providerId")}};
}

Json stt_realtime_info(CallContext& call) {
  SpeechState& speech = *call.app->speech;
  const Json disabled{{"enabled", false}};
  const std::string token = speech.token->get_token();
  if (token.empty() || !is_sendable_token(token)) return disabled;
  const ConfigStore& config = *speech.config;
  HttpRequest request =
      speech_request("GET", resolve_server_url(config) + "/v1/stt/realtime", token);
  request.timeout = kShortRequestTimeout;
  request.max_body_bytes = kSmallReplyBytes;
  const HttpOutcome outcome = speech.http->send(request);
  if (!outcome.has_response()) return disabled;
  const HttpResponse& response = outcome.response;
  if (response.status < 200 || response.status > 299) return disabled;
  const Json body = body_json(response);
  if (to_lower_ascii(resolve_speech_language(config)) == "jv")
    return Json{{"enabled", false}, {"clipOnly", true}};
  const std::string setting = get_config_string(config, "language");
  return Json{
      {"enabled", json_true(body, "enabled")},
      {"model", json_member_or_null(body, "model")},
      {"language", !setting.empty() && setting != "auto" ? Json(setting)
                                                         : json_member_or_null(body, "language")}};
}

// Stops the source's stream, records a new current session id and awaits its start.
Json stt_stream_start(CallContext& call) {
  AppState& app = *call.app;
  return run_speech_stream_start(app.speech, app.events, call.payload);
}

Json stt_stream_send(CallContext& call) {
  send_speech_audio(*call.app->speech, call.payload, channel_arg(call.args, 1));
  return Json();
}

Json stt_stream_stop(CallContext& call) {
  stop_speech_streams(*call.app->speech, speech_source_name(call.payload));
  return Json();
}

Json loopback_start(CallContext& call) {
  AppState& app = *call.app;
  const AudioSource source = parse_audio_source(call.payload);
  try {
    auto started = run_audio_start_task(app.audio, app.events, source);
    if (!started) return fail_reply(started.error());
    return *started;
  } catch (const std::exception& e) {
    return fail_reply(e.what());
  }
}

Json loopback_stop(CallContext& call) {
  stop_audio_capture(call.app->audio, parse_audio_source(call.payload));
  return Json();
}

Json capture_screen_channel(CallContext& call) {
  const Json* region_value = json_member(call.payload, "region");
  const auto region = parse_capture_region(region_value ? *region_value : Json());
  try {
    auto shot = run_region_capture_task(region);
    if (!shot) return fail_reply(shot.error());
    emit_to_window(*call.app, "overlay", "vantrelo:screenshotResult",
                   screenshot_payload_json(*shot));
    return Json{{"cropped", shot->cropped}, {"mimeType", shot->mime_type}, {"success", true}};
  } catch (const std::exception& e) {
    return fail_reply(e.what());
  }
}

Json privacy_check(CallContext&) {
  try {
    auto shot = run_full_capture_task();
    if (!shot) return fail_reply(shot.error());
    return Json{
        {"base64", std::move(shot->base64)}, {"mimeType", shot->mime_type}, {"success", true}};
  } catch (const std::exception& e) {
    return fail_reply(e.what());
  }
}

}  // namespace

void add_media_channels(ChannelTable& table) {
  table.add("vantrelo:transcribeAudio", transcribe_audio);
  table.add("vantrelo:sttRealtimeInfo", stt_realtime_info);
  table.add("vantrelo:sttStreamStart", stt_stream_start);
  table.add("vantrelo:sttStreamSend", stt_stream_send);
  table.add("vantrelo:sttStreamStop", stt_stream_stop);
  table.add("vantrelo:loopbackStart", loopback_start);
  table.add("vantrelo:loopbackStop", loopback_stop);
  table.add("vantrelo:captureScreen", capture_screen_channel);
  table.add("vantrelo:privacyCheck", privacy_check);
}

}  // namespace vantrelo
