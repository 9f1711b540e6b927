// Checks of user messages and identifiers before anything is stored.
#include <gtest/gtest.h>

#include <string>

#include "convo/validation.hpp"

namespace vantrelo {
namespace {

// Reserving the exact final size spares repeated reallocation for the largest inputs, such as
// 2,000,000 three-byte characters, which take 6,000,000 bytes.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Starts from a message that passes validation, then overwrites or adds the keys in `extra`. A
// table row can so differ from a valid message in just the field it tests.
Json message(Json extra = Json::object()) {
  Json m{{"id", "m1"}, {"role", "user"}, {"content", "hello"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
  return m;
}

// Keys in `extra` are laid over the image in the same way. Without them it has no type or name,
// which validation must accept.
Json image(std::string base64, Json extra = Json::object()) {
  Json i{{"base64", std::move(base64)}};
  for (auto it = extra.begin(); it != extra.end(); ++it) i[it.key()] = it.value();
  return i;
}

Json images_of(std::size_t n) {
  Json a = Json::array();
  for (std::size_t i = 0; i < n; ++i) a.push_back(image("QUJD"));
  return a;
}

// Items hold only `content`, so the 12-item row also shows that `name` and `type` may be left out.
Json context_of(std::size_t n) {
  Json a = Json::array();
  for (std::size_t i = 0; i < n; ++i) a.push_back(Json{{"content", "c"}});
  return a;
}

struct Case {
  const char* what;
  Json message;
  std::string error;  // "" = passes
};

TEST(ValidateUserMessage, TableOfCases) {
  // Limits count characters: "€" is three bytes in UTF-8.
  const std::string euro = "\xE2\x82\xAC";
  // A dash is outside the standard base64 alphabet. As character 4097 it is accepted, as character
  // 4096 it is refused, so the two strings pin where the alphabet check ends.
  const std::string b64_dash_4097 = repeat("A", 4096) + "-";
  const std::string b64_dash_4096 = repeat("A", 4095) + "-";
  // Limits are tested in pairs, the last accepted value and the first refused one: 12 and 13
  // images, 128 and 129 id characters. Null counts as absent for images and file content. The last
  // row has two faults and expects the image error, which fixes the order of the checks.
  std::vector<Case> cases = {
      {"not an object", Json::array(), "invalid message"},
      {"numeric id", message({{"id", 7}}), "invalid message id"},
      {"129-character id", message({{"id", repeat("a", 129)}}), "invalid message id"},
      {"128-character id", message({{"id", repeat("a", 128)}}), ""},
      {"id with trailing line feed", message({{"id", "m1\n"}}), "invalid message id"},
      {"capitalised role", message({{"role", "User"}}), "invalid message role"},
      {"content not a string", message({{"content", 5}}), "invalid message content"},
      {"images as object", message({{"images", Json::object()}}), "too many images"},
      {"images as string", message({{"images", "x"}}), "too many images"},
      {"13 images", message({{"images", images_of(13)}}), "too many images"},
      {"12 images", message({{"images", images_of(12)}}), ""},
      {"images null", message({{"images", nullptr}}), ""},
      {"empty base64", message({{"images", {image("")}}}), "invalid image"},
      {"image not an object", message({{"images", {5}}}), "invalid image"},
      {"dash at 4097", message({{"images", {image(b64_dash_4097)}}}), ""},
      {"dash at 4096", message({{"images", {image(b64_dash_4096)}}}), "invalid image data"},
      {"line feeds and spaces", message({{"images", {image("QU\nJD Q U")}}}), ""},
      {"text/plain", message({{"images", {image("QUJD", {{"mimeType", "text/plain"}})}}}),
       "invalid image type"},
      {"IMAGE/PNG", message({{"images", {image("QUJD", {{"mimeType", "IMAGE/PNG"}})}}}),
       "invalid image type"},
      {"13 context items", message({{"context", context_of(13)}}), "invalid context"},
      {"12 context items", message({{"context", context_of(12)}}), ""},
      {"context as string", message({{"context", "x"}}), "invalid context"},
      {"context content number", message({{"context", {{{"content", 1}}}}}),
       "invalid context item"},
      {"context item not object", message({{"context", {"x"}}}), "invalid context item"},
      {"context 400000 euros", message({{"context", {{{"content", repeat(euro, 400000)}}}}}), ""},
      {"context 400001 chars", message({{"context", {{{"content", repeat("a", 400001)}}}}}),
       "invalid context item"},
      {"file null", message({{"fullFileContent", nullptr}}), ""},
      {"file number", message({{"fullFileContent", 3}}), "invalid file content"},
      {"file 2000000 euros", message({{"fullFileContent", repeat(euro, 2000000)}}), ""},
      {"file 2000001 chars", message({{"fullFileContent", repeat("a", 2000001)}}),
       "invalid file content"},
      {"bad image before bad context",
       message({{"images", {image("")}}, {"context", {{{"content", 1}}}}}), "invalid image"},
  };
  for (const Case& c : cases) {
    auto result = validate_user_message(c.message);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << c.what << ": " << (result.ok() ? "" : result.error());
    } else {
      // This must be fatal because `error()` is read next and a passing result has none. A failure
      // here ends the whole test, so later rows do not run.
      ASSERT_FALSE(result.ok()) << c.what;
      EXPECT_EQ(result.error(), c.error) << c.what;
    }
  }
}

TEST(ValidateUserMessage, ContentLimitCountsCharactersNotBytes) {
  // The whole limit in three-byte characters: longer than the limit in bytes.
  Json m = message();
  // A reference into `m`, so the text is built in place and the large string is never copied.
  std::string& content = m["content"].get_ref<std::string&>();
  // Room for the full limit at three bytes a character, plus the one extra byte appended at the
  // end.
  content.reserve(kMaxMessageContentChars * 3 + 1);
  content = "\xE2\x82\xAC";
  // Doubles the text until another doubling would pass the target. With a limit of 5 characters
  // the target is 15 bytes, and the size goes 3, 6, 12.
  while (content.size() * 2 <= kMaxMessageContentChars * 3) {
    content.append(content.data(), content.size());
  }
  // Fills the gap from the start of the text; in that example it adds 3 bytes to 12. Both sizes
  // are multiples of three, so no character is split.
  content.append(content.data(), kMaxMessageContentChars * 3 - content.size());
  content += "a";
  // `m` is used again after this move, which works only because a refused message is not consumed.
  // The size check below guards that.
  auto over = validate_user_message(std::move(m));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "invalid message content");
  ASSERT_EQ(m["content"].get_ref<const std::string&>().size(), kMaxMessageContentChars * 3 + 1)
      << "a refused message is left as it was";
  // Removes the one-byte "a", leaving exactly the limit in characters.
  m["content"].get_ref<std::string&>().pop_back();
  auto at_limit = validate_user_message(std::move(m));
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ((*at_limit)["content"].get_ref<const std::string&>().size(),
            kMaxMessageContentChars * 3);
}

// Too much data gives the same error as empty data, not the "invalid image data" of a bad
// character. Exactly the limit still passes.
TEST(ValidateUserMessage, ImageOfMoreThan16MiBIsRefused) {
  auto r =
      validate_user_message(message({{"images", {image(repeat("A", kMaxImageBase64Bytes + 1))}}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid image");
  EXPECT_TRUE(
      validate_user_message(message({{"images", {image(repeat("A", kMaxImageBase64Bytes))}}}))
          .ok());
}

// Unknown keys are dropped from the message, its images and its context items, and missing
// optional ones are filled in. The string "true" does not count as a true `isMarkdown`.
TEST(ValidateUserMessage, NormalisesToKnownKeys) {
  Json in = message({{"isMarkdown", "true"},
                     {"status", "x"},
                     {"fileAttachmentId", "f"},
                     {"images",
                      {image("QUJD", {{"extra", 1}}),
                       image("QUJD", {{"mimeType", "image/webp"}, {"name", repeat("n", 250)}}),
                       image("QUJD", {{"mimeType", "image/p ng"}})}},
                     {"context",
                      {{{"content", "c"}, {"type", repeat("t", 40)}, {"junk", 1}},
                       {{"content", "d"}, {"name", 3}}}}});
  auto r = validate_user_message(in);
  ASSERT_TRUE(r.ok()) << r.error();
  const Json& out = *r;
  // A missing or malformed type such as "image/p ng" becomes "image/png", whereas the table shows
  // the well-formed "text/plain" refused. A name of 250 characters is cut to 200.
  Json expected_images =
      Json::array({Json{{"base64", "QUJD"}, {"mimeType", "image/png"}, {"name", ""}},
                   Json{{"base64", "QUJD"}, {"mimeType", "image/webp"}, {"name", repeat("n", 200)}},
                   Json{{"base64", "QUJD"}, {"mimeType", "image/png"}, {"name", ""}}});
  // A type of 40 characters is cut to 32 and a missing one becomes "text". A numeric name turns
  // into an empty string instead of an error.
  Json expected_context =
      Json::array({Json{{"content", "c"}, {"name", ""}, {"type", repeat("t", 32)}},
                   Json{{"content", "d"}, {"name", ""}, {"type", "text"}}});
  // Comparing the whole object makes any leftover key fail the test, and requires
  // `fullFileContent` to be present as null though the input lacks it.
  EXPECT_EQ(out, (Json{{"content", "hello"},
                       {"context", expected_context},
                       {"fullFileContent", nullptr},
                       {"id", "m1"},
                       {"images", expected_images},
                       {"isMarkdown", false},
                       {"role", "user"}}));
}

// "index" is a valid record id but is reserved among conversation ids. The line feed cases require
// the entire string to match, not just the part before the last line break. "Image/PNG" is well
// formed here, although an image in a message must use lower case.
TEST(RecordIds, IdAndMimeRules) {
  EXPECT_TRUE(is_valid_record_id("abc-DEF_09"));
  EXPECT_FALSE(is_valid_record_id(""));
  EXPECT_FALSE(is_valid_record_id("abc\n"));
  EXPECT_FALSE(is_valid_record_id("a.b"));
  EXPECT_FALSE(is_valid_record_id("\xC3\xA9"));
  EXPECT_TRUE(is_valid_record_id("index"));
  EXPECT_FALSE(is_valid_conversation_id("index"));
  EXPECT_TRUE(is_valid_mime_type("Image/PNG"));
  EXPECT_TRUE(is_valid_mime_type("application/vnd.api+json"));
  EXPECT_FALSE(is_valid_mime_type("image/png\n"));
  EXPECT_FALSE(is_valid_mime_type("image"));
  EXPECT_FALSE(is_valid_mime_type("image/"));
}

}  // namespace
}  // namespace vantrelo
