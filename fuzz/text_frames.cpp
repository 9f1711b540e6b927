// The speech socket's filter over the server's bytes: whatever arrives, and however it is cut
// into reads, the same bytes come out, with only text-frame opcodes (1) turned into binary (2).
#include <algorithm>
#include <string>

#include "fuzz_support.hpp"
#include "stt/text_frames.hpp"

using namespace vantrelo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string whole = input;
  TextFrameScanner one;
  one.feed(reinterpret_cast<unsigned char*>(whole.data()), whole.size());

  // Read in pieces whose sizes the input itself picks.
  std::string pieces = input;
  TextFrameScanner many;
  std::size_t at = 0, step = size ? data[0] % 7 + 1 : 1;
  while (at < pieces.size()) {
    const std::size_t n = std::min(step, pieces.size() - at);
    many.feed(reinterpret_cast<unsigned char*>(pieces.data()) + at, n);
    at += n;
    step = data[at % size] % 13 + 1;
  }
  fuzz::check(pieces == whole, "the bytes read otherwise when cut into pieces");
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char in = data[i], out = static_cast<unsigned char>(whole[i]);
    fuzz::check(out == in || ((in & 0x0f) == 1 && out == ((in & 0xf0) | 2)),
                "a byte changed that is not a text opcode");
  }
  return 0;
}
