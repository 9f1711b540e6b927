#include "util/regex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace vantrelo {
namespace {

TEST(Regex, SearchAndFullMatch) {
  struct Case {
    const char* pattern;
    unsigned flags;
    std::string subject;
    bool search, full;
  };
  const Case cases[] = {
      {"^[A-Za-z0-9_-]{1,128}$", Regex::kNone, "abc-_9", true, true},
      // `$` is end-only: a trailing newline does not match.
      {"^[A-Za-z0-9_-]{1,128}$", Regex::kNone, "abc\n", false, false},
      {"^abc$", Regex::kDollarNewline, "abc\n", true, false},
      {"abc", Regex::kCaseless, "xxABCxx", true, false},
      {"^b$", Regex::kMultiline, "a\nb\nc", true, false},
      {"a.b", Regex::kNone, "a\nb", false, false},
      {"a.b", Regex::kDotAll, "a\nb", true, true},
      // UTF: one character, not one byte.
      {"^.$", Regex::kNone, "\xC3\xA9", true, true},
      {"^.{2}$", Regex::kNone, "\xF0\x9F\x98\x80\xC3\xA9", true, true},
      // UCP: \w, \s and \b know Unicode.
      {"^\\w+$", Regex::kNone,
       "gr\xC3\xBC\xC3\x9F"
       "e",
       true, true},
      {"\\s", Regex::kNone,
       "a\xE3\x80\x80"
       "b",
       true, false},
      {"\\bstra\xC3\x9F"
       "e\\b",
       Regex::kNone,
       "die stra\xC3\x9F"
       "e hier",
       true, false},
      {"\\bne\\b", Regex::kNone, "n\xC3\xA9ne", false, false},
  };
  for (const auto& c : cases) {
    Regex re(c.pattern, c.flags);
    EXPECT_EQ(re.search(c.subject), c.search) << c.pattern << " / " << c.subject;
    EXPECT_EQ(re.full_match(c.subject), c.full) << c.pattern << " / " << c.subject;
  }
}

TEST(Regex, FindGroupsAndReplace) {
  Regex re("(\\d+)(x)?");
  std::string s = "a12 b345x";
  auto m = re.find(s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start, 1u);
  EXPECT_EQ(m->end, 3u);
  EXPECT_EQ(m->group(s, 1), "12");
  EXPECT_FALSE(m->groups.size() > 2 && m->groups[2].has_value());
  auto all = re.find_all(s);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].group(s, 0), "345x");
  EXPECT_EQ(all[1].group(s, 2), "x");
  EXPECT_EQ(re.replace_all(s, "#"), "a# b#");
  EXPECT_EQ(re.replace_all(
                s, [&](const RegexMatch& mm) { return "<" + std::string(mm.group(s, 1)) + ">"; }),
            "a<12> b<345>");
  // Empty matches advance by a whole character, never splitting UTF-8.
  Regex empty("x*");
  EXPECT_EQ(empty.replace_all("\xC3\xA9", "-"), "-\xC3\xA9-");
  EXPECT_FALSE(re.find("none"));
}

TEST(Regex, LargeInputDoesNotOverflow) {
  std::string big(1 << 18, 'a');
  big += "b";
  // Deep backtracking on a large subject must not turn into "no match".
  Regex re("(a|b)+$");
  EXPECT_TRUE(re.search(big));
  EXPECT_TRUE(re.full_match(big));
  EXPECT_FALSE(re.full_match(big + "c"));
}

// Every match over a long text with many matches: the text is checked as UTF-8 once, not once
// per match (which took seconds for a question of a few hundred KiB).
TEST(Regex, ManyMatchesInALongText) {
  const std::string link = "![\xC3\xA9](x) ";
  std::string text;
  std::size_t links = 0;
  for (; text.size() < (2u << 20); ++links) text += link;
  Regex re(R"(!\[([^\]]*)\]\([^)]*\))");
  auto all = std::async(std::launch::async, [&] { return re.find_all(text); });
  // A generous bound: done in well under a second; the per-match check took minutes.
  ASSERT_EQ(all.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto matches = all.get();
  ASSERT_EQ(matches.size(), links);
  EXPECT_EQ(matches.back().group(text, 1), "\xC3\xA9");
  // A text that is not UTF-8 still matches nothing, wherever the bad byte is.
  for (std::size_t at : {std::size_t{0}, text.size() / 2, text.size() - 1}) {
    std::string bad = text;
    bad[at] = '\xFF';
    EXPECT_TRUE(re.find_all(bad).empty()) << at;
    EXPECT_EQ(re.replace_all(bad, "-"), bad) << at;
  }
}

}  // namespace
}  // namespace vantrelo
