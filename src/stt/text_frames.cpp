/*
 * Rewrites a WebSocket byte stream as it passes through a GIO converter, so that text frames leave
 * it marked as binary. Each convert call copies a run of bytes to the output and hands that copy
 * to the scanner, which edits opcodes in place. The scanner carries its position between calls, so
 * a header or payload may be split at any byte. The stream must start at a frame boundary, because
 * the first byte seen is taken as a header.
 */
#include "stt/text_frames.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace vantrelo {

// Payload bytes are skipped in runs and header bytes are read one at a time. header_pos_ counts
// the header bytes already taken of the current frame.
void TextFrameScanner::feed(unsigned char* bytes, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    if (in_payload_) {
      const std::size_t skip =
          static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size - i));
      i += skip;
      payload_left_ -= skip;
      if (payload_left_ == 0) in_payload_ = false;
      continue;
    }
    unsigned char& b = bytes[i++];
    if (header_pos_ == 0) {
      // Only the low four bits change, so the final-fragment and reserved bits survive: 0x81
      // becomes 0x82. Continuation frames (opcode 0) take their type from the first frame and stay
      // as they are.
      if ((b & 0x0f) == 0x1) b = static_cast<unsigned char>((b & 0xf0) | 0x2);
    } else if (header_pos_ == 1) {
      const int len7 = b & 0x7f;
      // 126 and 127 announce a length in the next 2 or 8 bytes, most significant first. For 0x81
      // 0x7e 0x01 0x00 the header is 4 bytes long and length_ grows from 0 to 1 to 256.
      length_bytes_ = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
      length_ = length_bytes_ ? 0 : static_cast<std::uint64_t>(len7);
      header_len_ = 2 + length_bytes_ + ((b & 0x80) ? 4 : 0);
    } else if (header_pos_ < 2 + length_bytes_) {
      length_ = (length_ << 8) | b;
    }
    ++header_pos_;
    // Mask key bytes match no branch above and are merely counted, since header_len_ includes
    // them.
    if (header_pos_ >= 2 && header_pos_ == header_len_) {
      header_pos_ = 0;
      payload_left_ = length_;
      in_payload_ = length_ > 0;
    }
  }
}

namespace {

struct TextFrameConverter {
  GObject parent;
  TextFrameScanner* scanner;
};
struct TextFrameConverterClass {
  GObjectClass parent_class;
};

GConverterResult text_frames_convert(GConverter* converter, const void* inbuf, gsize inbuf_size,
                                     void* outbuf, gsize outbuf_size, GConverterFlags flags,
                                     gsize* bytes_read, gsize* bytes_written, GError** error) {
  auto* self = reinterpret_cast<TextFrameConverter*>(converter);
  const bool at_end = (flags & G_CONVERTER_INPUT_AT_END) != 0;
  const bool flush = (flags & G_CONVERTER_FLUSH) != 0;
  if (inbuf_size == 0) {
    *bytes_read = *bytes_written = 0;
    if (at_end) return G_CONVERTER_FINISHED;
    if (flush) return G_CONVERTER_FLUSHED;
    // With no input, GIO takes this error as a request to read more and call again, not as a
    // broken stream.
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT, "Need more input");
    return G_CONVERTER_ERROR;
  }
  if (outbuf_size == 0) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE, "Need more room");
    return G_CONVERTER_ERROR;
  }
  // The sizes in and out are equal because no byte is added or removed. Only the n copied bytes
  // are scanned, so bytes left in the input are not counted twice.
  const gsize n = std::min(inbuf_size, outbuf_size);
  std::memcpy(outbuf, inbuf, n);
  self->scanner->feed(static_cast<unsigned char*>(outbuf), n);
  *bytes_read = *bytes_written = n;
  // The end or flush is reported only once all input is taken; otherwise the caller has to come
  // back with the rest.
  if (n == inbuf_size && at_end) return G_CONVERTER_FINISHED;
  if (n == inbuf_size && flush) return G_CONVERTER_FLUSHED;
  return G_CONVERTER_CONVERTED;
}

void text_frames_reset(GConverter* converter) {
  auto* self = reinterpret_cast<TextFrameConverter*>(converter);
  *self->scanner = TextFrameScanner();
}

void text_frames_iface_init(GConverterIface* iface) {
  iface->convert = text_frames_convert;
  iface->reset = text_frames_reset;
}

GType text_frame_converter_get_type();

G_DEFINE_TYPE_WITH_CODE(TextFrameConverter, text_frame_converter, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_CONVERTER, text_frames_iface_init))

void text_frame_converter_finalize(GObject* object) {
  delete reinterpret_cast<TextFrameConverter*>(object)->scanner;
  G_OBJECT_CLASS(text_frame_converter_parent_class)->finalize(object);
}

void text_frame_converter_class_init(TextFrameConverterClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = text_frame_converter_finalize;
}

// GObject allocates the instance without running C++ constructors, so the scanner is a separate
// heap object, deleted in finalize.
void text_frame_converter_init(TextFrameConverter* self) { self->scanner = new TextFrameScanner(); }

}  // namespace

// The caller owns the reference returned.
GConverter* new_text_frame_converter() {
  return G_CONVERTER(g_object_new(text_frame_converter_get_type(), nullptr));
}

}  // namespace vantrelo
