#pragma once
// Packing of clip audio (32-bit float samples) into a 16-bit PCM WAV file.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vantrelo {

// Reads `samples` as little-endian 32-bit floats, mono (up to 3 trailing bytes are ignored),
// and gives a RIFF/WAVE file: a 44-byte header and one signed 16-bit sample per input sample.
// Fails with "Audio buffer is empty or shorter than one sample" for fewer than 4 bytes, and for
// a clip too long to be described by the 32-bit size fields.
Result<std::string> encode_wav_pcm16(std::string_view samples, std::uint32_t sample_rate);

}  // namespace vantrelo
