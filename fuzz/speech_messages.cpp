// The speech service's messages: any text or binary message gives an event the overlay can
// receive (an object) or none. Each input is read both as a text and as a binary message.
#include "fuzz_support.hpp"
#include "stt/speech_stream.hpp"

using namespace vantrelo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (bool binary : {false, true}) {
    SpeechServiceMessage message = read_speech_message(bytes, binary);
    if (message.event) {
      fuzz::check(message.event->is_object(), "an event that is not an object");
      (void)dump_compact(*message.event);
    }
    fuzz::check(!message.ready || message.event, "ready without an event");
  }
  return 0;
}
