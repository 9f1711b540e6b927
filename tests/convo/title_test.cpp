// The automatic title of a conversation.
#include <gtest/gtest.h>

#include <string>

#include "convo/title.hpp"

namespace vantrelo {
namespace {

// `s` is appended byte for byte, so `n` counts copies, not bytes: 61 copies of a two-byte
// character give 122 bytes.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Sixty characters pass whole, while 61 are cut to 57 plus the ellipsis, and the two-byte rows
// show that characters are counted, not bytes. "a*`*b" keeps both asterisks, so backticks must go
// after "**" pairs are removed; the other order would give "ab".
TEST(DeriveConversationTitle, TableOfCases) {
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string text, title;
  } cases[] = {
      {"## Hello **World**\nsecond line", "Hello World"},
      {"\n\n> quoted words here", "quoted words here"},
      {"![ a cat ](data:image/png;base64,AAAA)", "Image: a cat"},
      {"![](data:image/png;base64,AAAA)", "New chat"},
      {"![   ](x)", "New chat"},
      {"before ![pic](x) after", "before after"},
      {repeat("a", 60), repeat("a", 60)},
      {repeat("a", 61), repeat("a", 57) + ellipsis},
      {repeat("\xC3\xA9", 61), repeat("\xC3\xA9", 57) + ellipsis},
      {"a***b", "a*b"},
      {"a*`*b", "a**b"},
      {"`code` here", "code here"},
      {"  #>#  spaced\u3000\u3000out\ttext  ", "spaced out text"},
      {"", "New chat"},
      {"\n \n", "New chat"},
      {"![first](a)![second](b)", "Image: first"},
      {"![multi\nline](x\ny) text", "text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(derive_conversation_title(c.text), c.title) << "text: " << c.text;
  }
}

// Only the leading run of spaces, "#" and ">" is stripped; the later "#" stays.
TEST(DeriveConversationTitle, Helpers) {
  EXPECT_EQ(strip_title_lead(" ## > # text # x"), "text # x");
  EXPECT_EQ(remove_backticks("a`b``c"), "abc");
}

}  // namespace
}  // namespace vantrelo
