#include "util/text.hpp"

#include <gtest/gtest.h>

namespace vantrelo {
namespace {

TEST(Text, WhiteSpaceIsTheUnicodeProperty) {
  const char32_t yes[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                          0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // U+180E, U+200B, U+FEFF and U+001C are not White_Space, whatever other libraries say.
  const char32_t no[] = {0x00, 0x08, 0x0E, 0x1C, 0x1F, 'a', 0x180E, 0x200B, 0x2060, 0xFEFF, 0x3001};
  for (char32_t c : yes) EXPECT_TRUE(is_white_space(c)) << std::hex << unsigned(c);
  for (char32_t c : no) EXPECT_FALSE(is_white_space(c)) << std::hex << unsigned(c);
}

TEST(Text, Utf8Validity) {
  struct Case {
    std::string bytes;
    bool valid;
    const char* repaired;
  };
  const Case cases[] = {
      {"", true, ""},
      {"abc", true, "abc"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      // A truncated sequence is one maximal subpart: one U+FFFD.
      {"\xE2\x82", false, "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98"
       "x",
       false, "\xEF\xBF\xBDx"},
      {std::string("a\0b", 3), true, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    if (c.repaired) {
      EXPECT_EQ(repair_utf8(c.bytes), c.repaired);
    }
  }
}

TEST(Text, LengthAndCuttingCountScalarValues) {
  struct Case {
    const char* s;
    std::size_t count;
    std::size_t cut;
    const char* cut_result;
  };
  const Case cases[] = {
      {"", 0, 3, ""},
      {"hello", 5, 3, "hel"},
      {"\xC3\xA9t\xC3\xA9", 3, 2, "\xC3\xA9t"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2, 1, "\xF0\x9F\x98\x80"},
      {"ab", 2, 10, "ab"},
      {"\xE2\x82\xAC", 1, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(char_count(c.s), c.count) << c.s;
    EXPECT_EQ(cut_chars(c.s, c.cut), c.cut_result) << c.s;
  }
}

TEST(Text, TrimmingUsesWhiteSpace) {
  struct Case {
    const char* s;
    const char* trimmed;
    const char* start;
    const char* end;
    bool blank;
  };
  const Case cases[] = {
      {"", "", "", "", true},
      {" \t\n", "", "", "", true},
      {"  a b  ", "a b", "a b  ", "  a b", false},
      {"\xC2\xA0x\xE3\x80\x80", "x", "x\xE3\x80\x80", "\xC2\xA0x",
       false},  // NBSP, ideographic space
      {"\xE2\x80\xA8x\xE2\x80\x8B", "x\xE2\x80\x8B", "x\xE2\x80\x8B", "\xE2\x80\xA8x\xE2\x80\x8B",
       false},
      {"\xE2\x80\x8B", "\xE2\x80\x8B", "\xE2\x80\x8B", "\xE2\x80\x8B",
       false},  // zero-width space stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.s), c.trimmed) << c.s;
    EXPECT_EQ(trim_start(c.s), c.start) << c.s;
    EXPECT_EQ(trim_end(c.s), c.end) << c.s;
    EXPECT_EQ(is_blank(c.s), c.blank) << c.s;
  }
}

TEST(Text, EncodeDecodeRoundTrip) {
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF', U'\u0000'}) {
    std::string s;
    append_utf8(s, c);
    std::size_t i = 0;
    EXPECT_EQ(next_char(s, i), c);
    EXPECT_EQ(i, s.size());
  }
  std::string bad =
      "\xFF"
      "a";
  std::size_t i = 0;
  EXPECT_EQ(next_char(bad, i), U'\uFFFD');
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(to_lower_ascii("AbC\xC3\x89"), "abc\xC3\x89");
}

}  // namespace
}  // namespace vantrelo
