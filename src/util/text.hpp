#pragma once
// Unicode text helpers. Lengths count Unicode scalar values; white space is the Unicode
// White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
#include <cstddef>
#include <string>
#include <string_view>

namespace vantrelo {

bool is_white_space(char32_t c);
bool is_valid_utf8(std::string_view s);
// Replaces each maximal invalid subpart with U+FFFD (the WHATWG / Unicode "best practice").
std::string repair_utf8(std::string_view s);
// Number of scalar values in valid UTF-8 (invalid bytes count one each).
std::size_t char_count(std::string_view s);
// The first `n` scalar values of s.
std::string cut_chars(std::string_view s, std::size_t n);
std::string trim(std::string_view s);
std::string trim_start(std::string_view s);
std::string trim_end(std::string_view s);
bool is_blank(std::string_view s);  // empty or only white space
std::string to_lower_ascii(std::string_view s);
// Full Unicode lower-casing (special casings included).
std::string unicode_lower(std::string_view s);
// Appends the UTF-8 encoding of c.
void append_utf8(std::string& out, char32_t c);
// Decodes one scalar value at s[i] and advances i; returns U+FFFD for invalid bytes.
char32_t next_char(std::string_view s, std::size_t& i);

}  // namespace vantrelo
