#pragma once
// The speech service's text messages are read like every other reply of the back end: invalid
// UTF-8 becomes U+FFFD. libsoup's WebSocket connection instead fails the whole socket on a text
// message that is not UTF-8, so the bytes from the server pass through this filter, which marks
// every text frame as binary before libsoup reads it; the reader treats both kinds alike.
#include <gio/gio.h>

#include <cstdint>

namespace vantrelo {

// Follows the frames of a server-to-client WebSocket byte stream (unmasked or masked, any
// length) and turns the opcode of each text frame (1) into binary (2), in place.
class TextFrameScanner {
 public:
  void feed(unsigned char* bytes, std::size_t size);

 private:
  bool in_payload_ = false;
  std::uint64_t payload_left_ = 0;
  int header_pos_ = 0;
  int header_len_ = 2;
  int length_bytes_ = 0;
  std::uint64_t length_ = 0;
};

// A GConverter that copies bytes through a TextFrameScanner; for g_converter_input_stream_new.
GConverter* new_text_frame_converter();

}  // namespace vantrelo
