// The speech service's messages, read like every reply of the back end: any message gives an
// event the overlay can receive (an object) or none, and a text the strict parser reads is read
// the same way as a reply.
#include "fuzz_support.hpp"
#include "stt/speech_stream.hpp"

using namespace vantrelo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  SpeechServiceMessage message = read_speech_message(bytes);
  if (message.event) {
    fuzz::check(message.event->is_object(), "an event that is not an object");
    (void)dump_compact(*message.event);
  }
  fuzz::check(!message.ready || message.event, "ready without an event");
  if (std::optional<Json> strict = parse_json(bytes)) {
    fuzz::check(parse_reply_json(bytes) == strict, "a reply reads otherwise than strict JSON");
  }
  return 0;
}
