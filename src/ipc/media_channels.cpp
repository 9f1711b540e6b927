// Channels of speech, audio capture and screen capture: clip transcription, the realtime
// speech probe and streams, loopback audio, screenshots and the sharing check.
#include <exception>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "audio/audio_capture.hpp"
#include "audio/audio_source.hpp"
#include "capture/capture.hpp"
#include "ipc/channel_table.hpp"
#include "ipc/replies.hpp"
#include "stt/speech_requests.hpp"
#include "stt/speech_stream.hpp"
#include "util/base64.hpp"
#include "windows/layout.hpp"
#include "windows/windows.hpp"

namespace vantrelo {

namespace {

// The mime type quoted as the page sent it, with quotes and backslashes escaped.
std::string quote_text(std::string_view s) {
  // For example, audio/"x" becomes "audio/\"x\"".
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Json transcribe_audio(CallContext& call) {
  AppState& app = *call.app;
  const Json& p = call.payload;
  const std::string mime = json_string_or_empty(p, "mimeType");
  // A missing or empty type is accepted and handled as Float32 PCM; only a different, named type
  // is refused.
  if (!mime.empty() && mime != "audio/pcm-f32")
    return fail_reply("Unsupported audio format " + quote_text(mime) +
                      " \xE2\x80\x94 expected Float32 PCM");
  const auto samples = base64_decode(json_string_or_empty(p, "audioDataBase64"));
  if (!samples) return fail_reply("Invalid base64 in the audio data");
  const auto clip = transcribe_clip(*app.speech, app.events, *samples, json_true(p, "autoReply"));
  if (!clip) return fail_reply(clip.error());
  return Json{{"success", true},
              {"text", clip->text},
              {"engine", clip->engine},
              {"providerId", clip->provider_id}};
}

// Gives one of three shapes: disabled alone when there is no offer, disabled with "clipOnly" when
// speech works on whole clips only, else the offer's own fields. "enabled" can still be false in
// the last shape, so the page must read it rather than infer it from "model".
Json stt_realtime_info(CallContext& call) {
  const auto offer = probe_realtime_speech(*call.app->speech);
  if (!offer) return Json{{"enabled", false}};
  if (offer->clip_only) return Json{{"enabled", false}, {"clipOnly", true}};
  return Json{{"enabled", offer->enabled}, {"model", offer->model}, {"language", offer->language}};
}

// Stops the source's stream, records a new current session id and awaits its start.
Json stt_stream_start(CallContext& call) {
  AppState& app = *call.app;
  return run_speech_stream_start(app.speech, app.events, call.payload);
}

Json stt_stream_send(CallContext& call) {
  // The source is the first argument and the audio the second; a missing second argument arrives
  // as null. The null reply tells the page nothing about whether the audio was used.
  send_speech_audio(*call.app->speech, call.payload, channel_arg(call.args, 1));
  return Json();
}

Json stt_stream_stop(CallContext& call) {
  // Parses the source with the same function as ordered_call_source, so the stop is ordered with
  // the starts and sends of the source it acts on.
  stop_speech_streams(*call.app->speech, speech_source_name(call.payload));
  return Json();
}

Json loopback_start(CallContext& call) {
  AppState& app = *call.app;
  const AudioSource source = parse_audio_source(call.payload);
  // dispatch_channel catches nothing, so anything thrown while starting has to become a failure
  // reply here.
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
  // A missing region is parsed as null. When parsing yields no region, the overlay path is skipped
  // and the empty value goes to run_region_capture_task.
  const auto region = parse_capture_region(region_value ? *region_value : Json());
  try {
    // A region of a selection the overlay covers the display for is taken from under it.
    auto under = region ? capture_region_under_overlay(*call.app, *region) : std::nullopt;
    // The ordinary capture runs only when `under` is empty. A failed capture from under the
    // overlay still fills it, so that error is reported below instead of being tried again the
    // other way.
    auto shot = under ? std::move(*under) : run_region_capture_task(region);
    if (!shot) return fail_reply(shot.error());
    // The shot is pushed to the overlay whichever window called, and before the reply is returned.
    // The caller itself learns only the mime type and whether the shot was cropped.
    emit_to_window(*call.app, "overlay", "vantrelo:screenshotResult",
                   screenshot_payload_json(*shot));
    return Json{{"cropped", shot->cropped}, {"mimeType", shot->mime_type}, {"success", true}};
  } catch (const std::exception& e) {
    return fail_reply(e.what());
  }
}

// Unlike the screen capture channel, this returns the image in the reply and emits no event, so
// only the calling page receives it.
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
  // The stream and loopback names below are matched by exact text in ordered_call_source. Renaming
  // one only here would leave its calls running in the pool without their order.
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
