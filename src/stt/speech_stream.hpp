#pragma once
// Realtime speech sessions: one WebSocket per audio source to the back end's speech service,
// fed with 16 kHz 16-bit PCM and read back as "vantrelo:sttTranscript" events to the overlay.
// The sockets live on one network thread with its own GLib main context.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_source.hpp"
#include "stt/speech_state.hpp"
#include "util/event_sink.hpp"
#include "util/json.hpp"

namespace vantrelo {

inline constexpr std::chrono::seconds SPEECH_CONNECT_TIMEOUT{6};
inline constexpr std::chrono::seconds SPEECH_READY_TIMEOUT{6};
inline constexpr std::uint32_t MAX_SPEECH_RECONNECTS = 3;

// The socket URL: the base URL with its first "http" turned into "ws", "/v1/stt/stream", and
// "?language=" with the form-encoded code when there is one.
std::string speech_stream_url(std::string_view base_url, std::string_view language);

// One message of the speech service: a JSON object (null counts as an empty one) gives an event
// (the overlay gets it with the session's "source" and "sessionId" added); anything else gives
// none. Text and binary messages alike are read as a reply of the back end (parse_reply_json).
struct SpeechServiceMessage {
  std::optional<Json> event;
  bool ready = false;  // the service's {"type": "ready"}
};
SpeechServiceMessage read_speech_message(std::string_view bytes);

// Connects the session (source, id), which must already be current, and waits for the service
// to report "ready": {"ok": true, "sessionId": id} or {"error": text, "ok": false}. Every
// "vantrelo:sttTranscript" of the session carries its "source" and "sessionId". Blocks the calling
// thread for up to 6 + 6 seconds; never call it on the GUI thread.
Json start_speech_stream(const std::shared_ptr<SpeechState>& state,
                         const std::shared_ptr<EventSink>& app, AudioSource source,
                         std::uint64_t id, std::uint32_t attempt);

// "vantrelo:sttStreamStart": stops the source, takes a new id, makes it current and starts.
Json run_speech_stream_start(const std::shared_ptr<SpeechState>& state,
                             const std::shared_ptr<EventSink>& app, const Json& source_arg);

// Queues one chunk (standard base64 text) as a binary message on the source's session. A chunk
// that does not decode, or a source without a session, is dropped.
void send_speech_audio(SpeechState& state, const Json& source_arg, const Json& chunk);

}  // namespace vantrelo
