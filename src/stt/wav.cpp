/*
 * Builds a mono 16-bit WAV file in memory from raw float samples. The clip length is checked
 * first, then the header is written field by field, then each sample is decoded, clamped and
 * appended in little-endian order whatever the machine's own byte order.
 */
#include "stt/wav.hpp"

#include <cmath>
#include <cstring>

namespace vantrelo {

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

float read_f32_le(const char* p) {
  std::uint32_t bits = 0;
  // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended over the
  // higher bits.
  for (int i = 0; i < 4; ++i) bits |= std::uint32_t(static_cast<unsigned char>(p[i])) << (8 * i);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

std::int16_t to_pcm16(float sample) {
  // Without this test fmax would drop the NaN and return -1.0, a full-scale click instead of
  // silence.
  if (std::isnan(sample)) return 0;
  double v = std::fmin(std::fmax(double(sample), -1.0), 1.0);
  // The two halves scale differently because 16 bits reach -32768 but only 32767: -0.5 gives
  // -16384, and 0.5 gives 16383.5, cut to 16383.
  v = v < 0 ? v * 32768.0 : v * 32767.0;
  v = std::fmin(std::fmax(v, -32768.0), 32767.0);
  return static_cast<std::int16_t>(std::trunc(v));
}

}  // namespace

Result<std::string> encode_wav_pcm16(std::string_view samples, std::uint32_t sample_rate) {
  const std::uint64_t n = samples.size() / 4;
  if (n == 0) return fail("Audio buffer is empty or shorter than one sample");
  // The RIFF size field holds 36 + 2n in 32 bits; a larger clip would get a wrapped, lying size.
  if (36 + 2 * n > 0xffffffffULL) return fail("Audio clip is too long to be packed as WAV");
  const auto data_bytes = static_cast<std::uint32_t>(2 * n);

  std::string out;
  out.reserve(44 + std::size_t(data_bytes));
  out.append("RIFF");
  // The size leaves out the 8 bytes of "RIFF" and the field itself: 44 - 8 = 36.
  put_u32(out, 36 + data_bytes);
  out.append("WAVE");
  out.append("fmt ");
  put_u32(out, 16);
  put_u16(out, 1);  // integer PCM
  put_u16(out, 1);  // mono
  put_u32(out, sample_rate);
  // Bytes per second, at two bytes per sample: 16000 Hz gives 32000.
  put_u32(out, static_cast<std::uint32_t>(std::uint64_t(sample_rate) * 2));
  put_u16(out, 2);
  put_u16(out, 16);
  out.append("data");
  put_u32(out, data_bytes);
  for (std::uint64_t i = 0; i < n; ++i) {
    put_u16(out, static_cast<std::uint16_t>(to_pcm16(read_f32_le(samples.data() + 4 * i))));
  }
  return out;
}

}  // namespace vantrelo
