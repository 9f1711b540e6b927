/*
 * Checks, repairs, decodes and encodes UTF-8, and counts, cuts, trims and lower-cases text. One
 * validator decides where a sequence ends and how far malformed bytes reach; checking, repair and
 * next_char rest on it, and counting, cutting and trimming walk the text through next_char.
 * Malformed bytes therefore count as the same U+FFFD characters that repair would write.
 */
#include "util/text.hpp"

#include <glib.h>

#include <cstdint>
#include <cstring>

namespace vantrelo {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B and U+FEFF are outside the set, so trimming keeps them.
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
// With `maximal`, returns in *subpart the length of the maximal invalid subpart instead.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t* subpart) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Bounds for the second byte alone. Narrowing them rejects overlong forms (after E0 and F0),
  // surrogates (after ED) and values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    if (subpart) *subpart = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (k == need + 1) return need + 1;
  // For E2 82 41 the loop stops at k = 2, so two bytes are skipped and the "A" survives.
  if (subpart) *subpart = k;  // the lead byte plus the continuation bytes that fit
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Runs of ASCII, the bulk of most text, eight bytes at a time.
    std::uint64_t word;
    if (i + sizeof word <= s.size()) {
      std::memcpy(&word, s.data() + i, sizeof word);
      // The mask tests the top bit of all eight bytes, so byte order does not matter.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    std::size_t n = valid_sequence(s, i, nullptr);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0;
    std::size_t n = valid_sequence(s, i, &bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // bad is at least 1 here, so the loop moves on.
      i += bad;
    }
  }
  return out;
}

// Needs i < s.size(), since the lead byte is read unchecked; i then moves past at least one byte.
char32_t next_char(std::string_view s, std::size_t& i) {
  std::size_t bad = 0;
  std::size_t n = valid_sequence(s, i, &bad);
  if (!n) {
    i += bad;
    return 0xFFFD;
  }
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  char32_t c;
  switch (n) {
    case 1: c = b(0); break;
    // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    case 2: c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default:
      c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  i += n;
  return c;
}

// Writes c as given: U+D800 would come out as ED A0 80, which is_valid_utf8 rejects.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_char(s, i);
  return n;
}

std::string cut_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_char(s, i);
  // Copies the original bytes, malformed ones included; a text shorter than n characters comes
  // back whole.
  return std::string(s.substr(0, i));
}

std::string trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Decodes through a copy, so that i still points at the first character to keep when the loop
    // breaks.
    std::size_t j = i;
    if (!is_white_space(next_char(s, j))) break;
    i = j;
  }
  return std::string(s.substr(i));
}

std::string trim_end(std::string_view s) {
  // Walk forward, remembering where the last non-space character ended.
  std::size_t i = 0, end = 0;
  // A blank text leaves end at 0 and gives an empty result.
  while (i < s.size()) {
    char32_t c = next_char(s, i);
    if (!is_white_space(c)) end = i;
  }
  return std::string(s.substr(0, end));
}

// The temporary from trim_start lives until trim_end has copied its result.
std::string trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string unicode_lower(std::string_view s) {
  // GLib expects valid UTF-8 here. The length is passed because a view need not end in NUL, and
  // the result can differ in byte length, so offsets into s do not carry over.
  gchar* lowered = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out(lowered);
  g_free(lowered);
  return out;
}

}  // namespace vantrelo
