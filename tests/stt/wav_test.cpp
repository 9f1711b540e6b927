/*
 * Checks the encoder that turns raw 32-bit float samples into a mono 16-bit WAV held in a string.
 * The tests pack their input with the float helper, encode it, then read header fields and samples
 * back by byte offset with the little-endian readers. Besides the layout and sample scaling, they
 * pin down the error texts for clips that are too short or too long.
 */
#include "stt/wav.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace vantrelo {
namespace {

// Packs each sample low byte first, whatever the host's order: 1.0f, bits 0x3F800000, becomes 00
// 00 80 3F.
std::string floats(const std::vector<float>& samples) {
  std::string out;
  for (float f : samples) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i) out.push_back(char((bits >> (8 * i)) & 0xff));
  }
  return out;
}

// The unsigned char cast stops bytes from 0x80 up being sign-extended over the higher bits.
// Callers must ensure four bytes exist at `at`.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}
std::uint16_t u16_at(const std::string& s, std::size_t at) {
  return std::uint16_t(static_cast<unsigned char>(s[at]) |
                       (static_cast<unsigned char>(s[at + 1]) << 8));
}

TEST(EncodeWav, HeaderDescribesMonoPcm16) {
  auto wav = encode_wav_pcm16(floats({0.0f, 0.25f, -0.25f}), 16000);
  ASSERT_TRUE(wav.ok());
  const std::string& w = *wav;
  ASSERT_EQ(w.size(), 44u + 6u);
  EXPECT_EQ(w.substr(0, 4), "RIFF");
  // This size leaves out the first 8 bytes of the file: 50 - 8 = 42.
  EXPECT_EQ(u32_at(w, 4), 36u + 6u);
  EXPECT_EQ(w.substr(8, 4), "WAVE");
  EXPECT_EQ(w.substr(12, 4), "fmt ");
  EXPECT_EQ(u32_at(w, 16), 16u);
  EXPECT_EQ(u16_at(w, 20), 1u);
  EXPECT_EQ(u16_at(w, 22), 1u);
  EXPECT_EQ(u32_at(w, 24), 16000u);
  EXPECT_EQ(u32_at(w, 28), 32000u);
  EXPECT_EQ(u16_at(w, 32), 2u);
  EXPECT_EQ(u16_at(w, 34), 16u);
  EXPECT_EQ(w.substr(36, 4), "data");
  EXPECT_EQ(u32_at(w, 40), 6u);
}

TEST(EncodeWav, SamplesAreClampedAndScaled) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Negative values scale by 32768 and positive ones by 32767, then truncate toward zero: 0.5
  // gives 16383.5, stored as 16383. NaN becomes silence.
  struct Case {
    float in;
    std::int16_t out;
  } cases[] = {
      {0.0f, 0},     {1.0f, 32767},   {-1.0f, -32768}, {0.5f, 16383},     {-0.5f, -16384},
      {2.0f, 32767}, {-3.0f, -32768}, {inf, 32767},    {-inf, -32768},    {nan, 0},
      {-nan, 0},     {1e-6f, 0},      {-1e-6f, 0},     {0.99999f, 32766},
  };
  for (const Case& c : cases) {
    auto wav = encode_wav_pcm16(floats({c.in}), 16000);
    ASSERT_TRUE(wav.ok());
    EXPECT_EQ(static_cast<std::int16_t>(u16_at(*wav, 44)), c.out) << "input " << c.in;
  }
}

TEST(EncodeWav, ShortBuffersAndTrailingBytes) {
  for (std::size_t n : {0u, 1u, 3u}) {
    auto wav = encode_wav_pcm16(std::string(n, '\0'), 16000);
    ASSERT_FALSE(wav.ok()) << n;
    EXPECT_EQ(wav.error(), "Audio buffer is empty or shorter than one sample");
  }
  // Five bytes hold one whole sample and a stray byte, which is dropped: 44 + 2 = 46.
  auto wav = encode_wav_pcm16(floats({1.0f}) + "\x01", 16000);
  ASSERT_TRUE(wav.ok());
  EXPECT_EQ(wav->size(), 46u);
  EXPECT_EQ(u32_at(*wav, 4), 38u);
  EXPECT_EQ(u32_at(*wav, 40), 2u);
  EXPECT_EQ(u16_at(*wav, 44), 32767u);
}

TEST(EncodeWav, ClipBeyondTheSizeFieldsIsRefused) {
  // Reserved address space only: the size check comes before any sample is read.
  const std::size_t bytes = (std::size_t(1) << 33) + 64;
  // 2^33 bytes are 2^31 floats, or 2^32 bytes of PCM16, one more than a 32-bit size can hold even
  // before the extra 64.
  void* p = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto wav = encode_wav_pcm16(std::string_view(static_cast<const char*>(p), bytes), 16000);
  // Unmapped before the assertions, since a failed ASSERT returns at once.
  munmap(p, bytes);
  ASSERT_FALSE(wav.ok());
  EXPECT_EQ(wav.error(), "Audio clip is too long to be packed as WAV");
}

}  // namespace
}  // namespace vantrelo
