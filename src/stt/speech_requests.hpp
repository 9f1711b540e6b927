#pragma once
// The two plain requests speech makes to the back end: a recorded clip's transcription and the
// probe of realtime transcription. Both go over the speech state's client.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "stt/speech_state.hpp"
#include "util/event_sink.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace vantrelo {

// Clips arrive as mono Float32 PCM at this rate.
inline constexpr std::uint32_t kClipSampleRate = 16000;

struct ClipTranscription {
  std::string text;    // trimmed
  std::string engine;  // "local" when the back end names none
  Json provider_id;    // as the back end sent it; null when it sent none
  bool operator==(const ClipTranscription&) const = default;
};

// Sends the clip as 16-bit WAV to "/v1/transcribe" with the speech language ("auto" when none)
// and the key terms. An `auto_reply` clip is the listening bar's ("clip", and a text that is not
// empty is pushed to the overlay as "vantrelo:transcription"); else it is an upload. Fails with
// the text for the user: a clip shorter than one sample, not configured, a token that cannot be
// sent, "cancelled", the transport's own words, or the back end's error.
Result<ClipTranscription> transcribe_clip(SpeechState& state,
                                          const std::shared_ptr<EventSink>& events,
                                          std::string_view f32_samples, bool auto_reply);

struct RealtimeSpeechOffer {
  bool clip_only = false;   // the speech language is transcribed by clip only
  bool enabled = false;     // the back end's "enabled" is true
  Json model = nullptr;     // the back end's, null when it sent none
  Json language = nullptr;  // the "language" setting when it names one, else the back end's
  bool operator==(const RealtimeSpeechOffer&) const = default;
};

// GET "/v1/stt/realtime" (8 s). nullopt when realtime speech cannot be offered: not configured,
// a token that cannot be sent, no answer, or a failure status. A body that is not JSON reads as
// an empty object.
std::optional<RealtimeSpeechOffer> probe_realtime_speech(SpeechState& state);

}  // namespace vantrelo
