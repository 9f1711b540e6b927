/*
 * Converts between bytes and base64 text in groups: three bytes are 24 bits, or four characters of
 * six bits each. Both directions share one alphabet, from which the reverse table is built at
 * compile time with -1 for bytes outside it. base64_decode sizes a string and lets
 * base64_decode_to check and fill it.
 */
#include "util/base64.hpp"

#include <array>

namespace vantrelo {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  // One byte fills two characters, the second ending in four zero bits: "M" becomes "TQ==". Two
  // bytes fill three, the last ending in two zero bits: "Ma" becomes "TWE=".
  if (rest == 1) {
    unsigned v = b(i) << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

namespace {

// Padding is only allowed as the last one or two characters.
std::size_t padding_of(std::string_view text) {
  return text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Non-empty text has at least four characters here, so the subtraction cannot wrap. "TQ==" gives
  // 3 - 2 = 1 byte.
  std::string out(text.size() / 4 * 3 - padding_of(text), '\0');
  if (!base64_decode_to(text, out.data())) return std::nullopt;
  return out;
}

std::optional<std::size_t> base64_decode_to(std::string_view text, char* out) {
  if (text.size() % 4 != 0) return std::nullopt;
  // The last group is read unconditionally below, and size - 4 would wrap for empty text.
  if (text.empty()) return 0;
  const std::size_t pad = padding_of(text);
  const std::size_t size = text.size() / 4 * 3 - pad;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* to = reinterpret_cast<unsigned char*>(out);
  // Every group but the last has four characters of the alphabet; '=' there is refused as
  // any other stray character is.
  const std::size_t whole = text.size() - 4;
  for (std::size_t i = 0; i < whole; i += 4, to += 3) {
    const int a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]],
              d = kTable[in[i + 3]];
    // -1 has the sign bit set, so one bad character makes the whole OR negative.
    if ((a | b | c | d) < 0) return std::nullopt;
    const unsigned n = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
    to[0] = static_cast<unsigned char>(n >> 16);
    to[1] = static_cast<unsigned char>(n >> 8);
    to[2] = static_cast<unsigned char>(n);
  }
  const unsigned char* last = in + whole;
  const int a = kTable[last[0]], b = kTable[last[1]];
  // Only real padding is replaced by zero bits; the misplaced first '=' of "T=Q=" still finds -1
  // in the table.
  const int c = pad == 2 ? 0 : kTable[last[2]];
  const int d = pad >= 1 ? 0 : kTable[last[3]];
  if ((a | b | c | d) < 0) return std::nullopt;
  // Non-canonical encodings (stray bits under the padding) are refused.
  if (pad == 2 && (b & 15)) return std::nullopt;
  // The low two bits of c carry no data: "TWE=" passes with c = 4, "TWF=" fails with c = 5.
  if (pad == 1 && (c & 3)) return std::nullopt;
  const unsigned n = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
  to[0] = static_cast<unsigned char>(n >> 16);
  if (pad < 2) to[1] = static_cast<unsigned char>(n >> 8);
  if (pad < 1) to[2] = static_cast<unsigned char>(n);
  return size;
}

}  // namespace vantrelo
