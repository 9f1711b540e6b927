#include "stt/speech_requests.hpp"

#include <vector>

#include "api/api_client.hpp"
#include "api/http.hpp"
#include "glossary/key_terms.hpp"
#include "stt/language.hpp"
#include "stt/wav.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace vantrelo {

Result<ClipTranscription> transcribe_clip(SpeechState& state,
                                          const std::shared_ptr<EventSink>& events,
                                          std::string_view f32_samples, bool auto_reply) {
  auto wav = encode_wav_pcm16(f32_samples, kClipSampleRate);
  if (!wav) return fail(wav.error());
  const ApiClient& api = *state.api;
  const Result<ServerAccess> access = api.server_access();
  if (!access) return fail(access.error());

  const ConfigStore& config = api.config();
  const std::vector<std::string> terms = extract_key_terms(config);
  std::string language = resolve_speech_language(config);
  if (language.empty()) language = "auto";
  Json body{{"audio", base64_encode(*wav)},
            {"mimeType", "audio/wav"},
            {"language", language},
            {"source", auto_reply ? "clip" : "upload"}};
  if (!terms.empty()) body["keyterms"] = terms;

  HttpRequest request =
      json_post_request(access->base_url + "/v1/transcribe", body, kDocumentReplyBytes);
  // A token that would break its header line is never sent.
  if (auto st = add_bearer_token(*access, request); !st) return fail(st.error());
  // The plain client: no product user agent, no deadline of its own.
  const HttpOutcome outcome = api.http().send(request);
  if (outcome.cancelled) return fail("cancelled");
  if (outcome.error) return fail(outcome.error->description);
  // The body's "error" or "HTTP <status>" for a failure; a reply that broke off, grew past its
  // bound or nests too deeply is a failure too, never an empty transcription.
  const Result<Json> reply = read_api_response(outcome.response);
  if (!reply) return fail(reply.error());
  ClipTranscription clip;
  clip.text = trim(json_string_or_empty(*reply, "text"));
  clip.engine = json_string(*reply, "engine").value_or("local");
  clip.provider_id = json_member_or_null(*reply, "providerId");
  if (auto_reply && !clip.text.empty() && events)
    events->emit("overlay", "vantrelo:transcription", Json(clip.text));
  return clip;
}

std::optional<RealtimeSpeechOffer> probe_realtime_speech(SpeechState& state) {
  const ApiClient& api = *state.api;
  const Result<ServerAccess> access = api.server_access();
  if (!access) return std::nullopt;
  HttpRequest request;
  request.method = "GET";
  request.url = access->base_url + "/v1/stt/realtime";
  request.timeout = kShortRequestTimeout;
  request.max_body_bytes = kSmallReplyBytes;
  if (!add_bearer_token(*access, request)) return std::nullopt;
  const HttpOutcome outcome = api.http().send(request);
  if (!outcome.has_response()) return std::nullopt;
  const HttpResponse& response = outcome.response;
  if (response.status < 200 || response.status > 299) return std::nullopt;

  RealtimeSpeechOffer offer;
  const ConfigStore& config = api.config();
  if (to_lower_ascii(resolve_speech_language(config)) == "jv") {
    offer.clip_only = true;
    return offer;
  }
  // A body that cannot be read or is not JSON reads as an empty object.
  std::optional<Json> body;
  if (!response.body_error) body = parse_reply_json(response.body);
  if (!body) body = Json::object();
  const std::string setting = get_config_string(config, "language");
  offer.enabled = json_true(*body, "enabled");
  offer.model = json_member_or_null(*body, "model");
  offer.language = !setting.empty() && setting != "auto" ? Json(setting)
                                                         : json_member_or_null(*body, "language");
  return offer;
}

}  // namespace vantrelo
