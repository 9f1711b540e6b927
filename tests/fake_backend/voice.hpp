#pragma once
// Test audio for the try-it back end's speech service, and its messages in short.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace vantrelo::testing {

// Little-endian 16-bit PCM at 16 kHz: `voice` is one character per quarter second, 'v' for a
// 300 Hz tone at a speaking level and '.' for silence.
inline std::string pcm16(std::string_view voice) {
  std::string out;
  std::size_t n = 0;
  for (char c : voice) {
    for (int i = 0; i < 4000; ++i, ++n) {
      const double v = c == 'v' ? 8000.0 * std::sin(2 * M_PI * 300.0 * n / 16000.0) : 0.0;
      const auto s = static_cast<std::int16_t>(v);
      out += static_cast<char>(s & 0xff);
      out += static_cast<char>((s >> 8) & 0xff);
    }
  }
  return out;
}

// The same as 32-bit float samples, as the overlay hands clips to the program.
inline std::string f32(std::string_view voice) {
  const std::string pcm = pcm16(voice);
  std::string out;
  for (std::size_t at = 0; at + 1 < pcm.size(); at += 2) {
    const auto s = static_cast<std::int16_t>(static_cast<unsigned char>(pcm[at]) |
                                             (static_cast<unsigned char>(pcm[at + 1]) << 8));
    const float f = static_cast<float>(s) / 32768.0f;
    out.append(reinterpret_cast<const char*>(&f), sizeof f);
  }
  return out;
}

// A speech message in short: "ready", "start", "end", "~interim words", "=final words".
inline std::string brief(const Json& m) {
  const std::string type = json_string_or_empty(m, "type");
  if (type == "ready") return "ready";
  if (type == "speechStarted") return "start";
  if (type == "utteranceEnd") return "end";
  if (type == "transcript") {
    return (json_true(m, "isFinal") ? "=" : "~") + json_string_or_empty(m, "transcript");
  }
  return "?" + dump_compact(m);
}

inline std::vector<std::string> briefs(const std::vector<Json>& messages) {
  std::vector<std::string> out;
  for (const Json& m : messages) out.push_back(brief(m));
  return out;
}

}  // namespace vantrelo::testing
