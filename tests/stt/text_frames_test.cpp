// The filter that lets the speech socket read text frames as binary ones.
#include "stt/text_frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrelo {
namespace {

// Builds one WebSocket frame with the length in its shortest form: in the second byte below 126,
// else marker 126 and two bytes, or 127 and eight. A length of 300 gives 7E 01 2C, high byte
// first.
std::string frame(unsigned char first, std::size_t length, bool masked = false) {
  std::string f(1, static_cast<char>(first));
  const char mask_bit = masked ? '\x80' : '\0';
  if (length < 126) {
    f.push_back(static_cast<char>(mask_bit | static_cast<char>(length)));
  } else if (length < 65536) {
    f.push_back(static_cast<char>(mask_bit | 126));
    for (int shift = 8; shift >= 0; shift -= 8) f.push_back(static_cast<char>(length >> shift));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>(length >> shift));
  }
  if (masked) f += "\x01\x81\x01\x81";  // a mask whose bytes look like frame starts
  // Payload bytes that look like text-frame starts must stay as they are.
  return f + std::string(length, '\x81');
}

TEST(TextFrames, TextOpcodesBecomeBinaryWhateverTheChunks) {
  // Only text starts change, and the FIN bit survives: 0x81 becomes 0x82 and 0x01 becomes 0x02,
  // while continuation, ping and close pass through. The empty frame puts the next header right
  // behind its own.
  struct Part {
    unsigned char first, served;
    std::size_t length;
    bool masked;
  } parts[] = {
      {0x81, 0x82, 16, false}, {0x82, 0x82, 300, false}, {0x81, 0x82, 70000, false},
      {0x01, 0x02, 5, false},  {0x80, 0x80, 3, false},   {0x89, 0x89, 4, false},
      {0x81, 0x82, 0, false},  {0x81, 0x82, 130, true},  {0x88, 0x88, 2, false},
  };
  std::string input, expected;
  for (const Part& p : parts) {
    input += frame(p.first, p.length, p.masked);
    expected += frame(p.served, p.length, p.masked);
  }
  // Chunks of one byte split every header across calls, so the scanner must carry its place
  // between feeds; each size therefore starts with a new scanner.
  for (std::size_t chunk :
       {std::size_t(1), std::size_t(3), std::size_t(7), std::size_t(4096), input.size()}) {
    std::string bytes = input;
    TextFrameScanner scanner;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      // The scanner rewrites the buffer in place, so `bytes` itself is compared afterwards.
      scanner.feed(reinterpret_cast<unsigned char*>(bytes.data()) + at,
                   std::min(chunk, bytes.size() - at));
    }
    EXPECT_TRUE(bytes == expected) << "chunks of " << chunk;
  }
}

// Through a GConverterInputStream, as the speech socket reads it.
TEST(TextFrames, ConverterStream) {
  const std::string input = frame(0x81, 10) + frame(0x81, 200);
  const std::string expected = frame(0x82, 10) + frame(0x82, 200);
  // The stream reads `input` without copying it, so the string must outlive the stream.
  GInputStream* base = g_memory_input_stream_new_from_data(input.data(), input.size(), nullptr);
  GConverter* converter = new_text_frame_converter();
  GInputStream* in = g_converter_input_stream_new(base, converter);
  // Ten spare bytes make the read run to end of stream, so surplus output would show up in `read`.
  std::string out(input.size() + 10, '\0');
  gsize read = 0;
  ASSERT_TRUE(g_input_stream_read_all(in, out.data(), out.size(), &read, nullptr, nullptr));
  out.resize(read);
  EXPECT_TRUE(out == expected);
  // The converter stream holds its own references to the other two, so each unref here drops just
  // the one from creation.
  g_object_unref(in);
  g_object_unref(converter);
  g_object_unref(base);
}

}  // namespace
}  // namespace vantrelo
