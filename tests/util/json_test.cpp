#include "util/json.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantrelo
