#include "util/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vantrelo {
namespace {

const Json kDoc = Json::parse(R"({
  "s": "text", "e": "", "t": true, "f": false, "i": 7, "neg": -3, "big": 18446744073709551615,
  "fl": 10.0, "n": null, "o": {"a": 1}, "a": [1, 2], "st": "true", "one": 1
})");

struct ReadCase {
  const char* key;
  std::optional<std::string> str;
  bool is_true;
  std::optional<bool> boolean;
  std::optional<std::int64_t> integer;
  std::optional<double> number;
  bool object, array;
};

TEST(JsonReads, MembersReadByTypeOnly) {
  const ReadCase cases[] = {
      {"s", "text", false, std::nullopt, std::nullopt, std::nullopt, false, false},
      {"e", "", false, std::nullopt, std::nullopt, std::nullopt, false, false},
      {"t", std::nullopt, true, true, std::nullopt, std::nullopt, false, false},
      {"f", std::nullopt, false, false, std::nullopt, std::nullopt, false, false},
      {"i", std::nullopt, false, std::nullopt, 7, 7.0, false, false},
      {"neg", std::nullopt, false, std::nullopt, -3, -3.0, false, false},
      // Integers that do not fit int64 and floats with no fraction are not integers.
      {"big", std::nullopt, false, std::nullopt, std::nullopt, 18446744073709551615.0, false,
       false},
      {"fl", std::nullopt, false, std::nullopt, std::nullopt, 10.0, false, false},
      {"n", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, false, false},
      {"o", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, true, false},
      {"a", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, false, true},
      // Nothing is converted from strings or numbers.
      {"st", "true", false, std::nullopt, std::nullopt, std::nullopt, false, false},
      {"one", std::nullopt, false, std::nullopt, 1, 1.0, false, false},
      {"missing", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(json_string(kDoc, c.key), c.str);
    EXPECT_EQ(json_string_or_empty(kDoc, c.key), c.str.value_or(""));
    EXPECT_EQ(json_true(kDoc, c.key), c.is_true);
    EXPECT_EQ(json_bool(kDoc, c.key), c.boolean);
    EXPECT_EQ(json_int(kDoc, c.key), c.integer);
    EXPECT_EQ(json_number(kDoc, c.key), c.number);
    EXPECT_EQ(json_object(kDoc, c.key) != nullptr, c.object);
    EXPECT_EQ(json_array(kDoc, c.key) != nullptr, c.array);
  }
}

TEST(JsonReads, NonObjectsHaveNoMembers) {
  for (const Json& v : {Json(nullptr), Json::array({1}), Json("s"), Json(3)}) {
    EXPECT_EQ(json_member(v, "s"), nullptr);
    EXPECT_FALSE(json_string(v, "s"));
    EXPECT_FALSE(json_true(v, "s"));
  }
}

TEST(JsonText, SerialisationKeepsTypesAndSortsKeys) {
  struct Case {
    Json value;
    const char* compact;
    const char* pretty;
  };
  const Case cases[] = {
      {Json::object(), "{}", "{}"},
      {Json::parse(R"({"b": 1, "a": 1.0, "c": 0.82})"), R"({"a":1.0,"b":1,"c":0.82})",
       "{\n  \"a\": 1.0,\n  \"b\": 1,\n  \"c\": 0.82\n}"},
      {Json::parse(R"({"x": [], "y": {}})"), R"({"x":[],"y":{}})",
       "{\n  \"x\": [],\n  \"y\": {}\n}"},
      // Invalid UTF-8 is replaced, never thrown.
      {Json(std::string("a\xff")), "\"a\xEF\xBF\xBD\"", "\"a\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_compact(c.value), c.compact);
    EXPECT_EQ(dump_pretty(c.value), c.pretty);
  }
}

TEST(JsonText, ParseRefusesWhatIsNotOneJsonValue) {
  const std::string bad[] = {"", " ", "{", "{} x", "[1,]", "\"\xff\"", "nul", "{'a':1}", "01",
                             // The library alone stops at a NUL byte and reads what came before.
                             std::string("{}\0", 3), std::string("{\"a\":1}\0{\"b\":2}", 15),
                             std::string("2\0junk", 6), std::string("\0", 1)};
  for (const std::string& t : bad) EXPECT_FALSE(parse_json(t)) << t;
  struct Good {
    const char* text;
    Json value;
  };
  const Good good[] = {{" {\"a\": 1} \n", Json{{"a", 1}}},
                       {"null", Json(nullptr)},
                       {"[]", Json::array()},
                       {"1.5", Json(1.5)},
                       {"\"\\u00e9\"", Json("\xC3\xA9")}};
  for (const auto& g : good) {
    auto v = parse_json(g.text);
    ASSERT_TRUE(v) << g.text;
    EXPECT_EQ(*v, g.value);
  }
  EXPECT_TRUE(parse_json("1")->is_number_integer());
  EXPECT_TRUE(parse_json("1.0")->is_number_float());
}

// Nesting `depth` arrays (or objects) around `inner`.
std::string nested(std::size_t depth, const std::string& inner = "1", bool objects = false) {
  std::string text;
  text.reserve(depth * (objects ? 6 : 2) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? '}' : ']';
  return text;
}

// Copying, comparing and writing a value recurse once per level: a value nested 100,000 deep
// overflowed the stack wherever it was used, so such text is refused before it is built.
TEST(JsonText, ParseRefusesTextNestedDeeperThanTheLimit) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t limit;
    bool parses;
  };
  const std::vector<Case> cases = {
      {"arrays at the limit", nested(kMaxJsonDepth), kMaxJsonDepth, true},
      {"objects at the limit", nested(kMaxJsonDepth, "1", true), kMaxJsonDepth, true},
      {"arrays one past it", nested(kMaxJsonDepth + 1), kMaxJsonDepth, false},
      {"objects one past it", nested(kMaxJsonDepth + 1, "1", true), kMaxJsonDepth, false},
      {"mixed, 200,000 deep", nested(100000, nested(100000), true), kMaxJsonDepth, false},
      {"unclosed, 200,000 deep", std::string(200000, '['), kMaxJsonDepth, false},
      {"stored files: a little deeper", nested(kMaxJsonDepth + 16), kMaxStoredJsonDepth, true},
      {"stored files: one past theirs", nested(kMaxStoredJsonDepth + 1), kMaxStoredJsonDepth,
       false},
      // Brackets inside strings are text, escaped quotes included.
      {"brackets in a string", nested(3, "\"" + std::string(5000, '[') + "\\\"[{\""), kMaxJsonDepth,
       true},
      {"siblings do not add up", "[" + nested(200) + "," + nested(200) + "]", kMaxJsonDepth, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_nesting_exceeds(c.text, c.limit), !c.parses);
    std::string error;
    auto value = parse_json(c.text, c.limit, &error);
    EXPECT_EQ(value.has_value(), c.parses) << error;
    if (!c.parses) {
      EXPECT_EQ(error, "nested deeper than " + std::to_string(c.limit) + " levels");
    }
    if (value) {
      EXPECT_EQ(*value, *parse_json(dump_compact(*value), c.limit));
    }
  }
  // The default is the limit for outside input; a syntax error keeps the decoder's words.
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1)));
  std::string error;
  EXPECT_FALSE(parse_json("[1,]", kMaxJsonDepth, &error));
  EXPECT_NE(error.find("syntax error"), std::string::npos) << error;
}

// Replies of the back end read as a browser reads them: a lone surrogate escape or a byte that
// is not UTF-8 is one U+FFFD, and the rest of the reply stays readable.
TEST(ReplyJson, LoneSurrogatesAndBadBytesReadAsReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::optional<Json> read;  // nullopt: not JSON either way
  };
  const Case cases[] = {
      {R"({"error":"bad \ud800 key"})", Json{{"error", "bad " + fffd + " key"}}},
      {R"({"error":"\udc00"})", Json{{"error", fffd}}},
      {R"({"a":"\uD83D"})", Json{{"a", fffd}}},  // upper-case digits
      // A high half at the very end of the string and of the text.
      {R"(["x\udbff"])", Json::array({"x" + fffd})},
      // Two lone halves in the wrong order are two replacements; a pair stays one character.
      {R"(["\ude00\ud83d","\ud83d\ude00"])", Json::array({fffd + fffd, "\xF0\x9F\x98\x80"})},
      // A high half followed by an escape that is not a low half.
      {R"(["\ud800\u0041"])", Json::array({fffd + "A"})},
      // A lone half in a member name, in a nested value.
      {R"({"k\ud800":{"v":["\udfff"]}})", Json{{"k" + fffd, {{"v", Json::array({fffd})}}}}},
      // An escaped backslash before "ud800" is no escape of a surrogate.
      {R"(["\\ud800"])", Json::array({"\\ud800"})},
      {R"(["\\\ud800"])", Json::array({"\\" + fffd})},
      // Outside strings nothing is touched: still not JSON.
      {R"([\ud800])", std::nullopt},
      // Raw bytes that are not UTF-8.
      {"{\"error\":\"a\xFF"
       "b\"}",
       Json{{"error", "a" + fffd + "b"}}},
      // The reading of everything else is unchanged.
      {R"({"token":"t","n":1})", Json{{"n", 1}, {"token", "t"}}},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_reply_json(c.text), c.read);
  }
  // What was strict stays strict for everything that is not a reply.
  EXPECT_FALSE(parse_json(R"({"error":"\ud800"})"));
  // Nothing to replace: no copy is made.
  EXPECT_FALSE(replace_lone_surrogate_escapes(R"(["\ud83d\ude00","\u00e9"])"));
}

}  // namespace
}  // namespace vantrelo
