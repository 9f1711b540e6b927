// Reading and writing the index's text entry by entry: whatever the text, the reading must be
// the JSON parser's (the same verdict, the same values) and the members the store looks at the
// ones the parsed summary has.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "convo/index_entry.hpp"
#include "util/json.hpp"

namespace vantrelo {
namespace {

// What the parser makes of `text`, compared with the entry reading.
void expect_read_as_parsed(const std::string& text) {
  // The text goes into the failure trace, so a failing case can be told from the others that share
  // this helper.
  SCOPED_TRACE(text);
  auto parsed = parse_json(text, kMaxStoredJsonDepth);
  auto read = read_index_text(text);
  // The entry reading must succeed exactly when the parser accepts the text and its top value is
  // an array. So {} parses, yet it has to be refused here just like broken text.
  ASSERT_EQ(read.has_value(), parsed && parsed->is_array());
  if (!read) return;
  ASSERT_EQ(read->size(), parsed->size());
  for (std::size_t i = 0; i < read->size(); ++i) {
    const IndexEntry& entry = (*read)[i];
    // Built from the parsed value rather than from text, so both ways of making an entry have to
    // give the same id, sort key and count.
    const IndexEntry made((*parsed)[i]);  // the members as a saved summary gives them
    EXPECT_EQ(entry.summary(), (*parsed)[i]) << i;
    // The entry's text is parsed before it is compared, so its spacing and escapes need not match
    // any one spelling.
    EXPECT_EQ(parse_json(entry.text(), kMaxStoredJsonDepth), (*parsed)[i]) << i;
    EXPECT_EQ(entry.id(), made.id()) << i;
    EXPECT_EQ(entry.sort_key(), made.sort_key()) << i;
    EXPECT_EQ(entry.count(), made.count()) << i;
  }
}

TEST(IndexText, ReadAsTheParserReadsIt) {
  // Neither nested text depends on a guess at the limit: 300 levels are fixed, while
  // shallow_enough has one level less than kMaxStoredJsonDepth, so the brackets added around it
  // below bring it to exactly the limit.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::string shallow_enough =
      std::string(kMaxStoredJsonDepth - 1, '[') + std::string(kMaxStoredJsonDepth - 1, ']');
  const std::string cases[] = {
      R"([])",
      " \t\r\n[ \n] \n",
      R"([{"id":"a","messageCount":2,"title":"T","updatedAt":"2026-01-02T00:00:00.000Z"}])",
      R"([ { "id" : "a" , "updatedAt" : "2" } , {"id":"b"} ])",
      // Members the quick reading leaves to the parser.
      R"([{"id":"a\u0062","updatedAt":"x\"y","title":"tab\tin"}])",
      R"([{"i\u0064":"escaped key","id":"plain"}])",
      R"([{"id":"\ud83d\ude00"},{"id":"\ud800"}])",
      "[{\"id\":\"\xC3\xA9t\xC3\xA9\",\"title\":\"\xE2\x80\xA6\"}]",
      "[{\"id\":\"\xC3\"}]",
      "[{\"id\":\"\xED\xA0\x80\"}]",
      "[{\"id\":\"a\x01\"}]",
      std::string("[{\"id\":\"a\0\"}]", 12),
      std::string("[{\"id\":\"a\"}]\0", 13),
      // Counts of every kind.
      R"([{"id":"z","messageCount":0},{"id":"n","messageCount":-1},{"id":"m","messageCount":-0}])",
      R"([{"id":"f","messageCount":1.5},{"id":"e","messageCount":1e2},{"id":"o","messageCount":1.0}])",
      R"([{"id":"s","messageCount":"3"},{"id":"u","messageCount":null},{"id":"t","messageCount":true}])",
      R"([{"id":"b","messageCount":123456789012345678},{"id":"c","messageCount":1234567890123456789}])",
      R"([{"id":"d","messageCount":99999999999999999999999},{"id":"x","messageCount":1e400}])",
      R"([{"id":"l","messageCount":01},{"id":"p","messageCount":+1}])",
      R"([{"id":"q","messageCount":-}])",
      // Members that are not strings, repeated members, entries that are not objects.
      R"([{"id":5,"updatedAt":null},{"id":["a"],"updatedAt":{"a":1}}])",
      R"([{"id":"a","id":"b","updatedAt":"1","updatedAt":2,"messageCount":1,"messageCount":0}])",
      R"([{"id":"a","id":7}])",
      R"([1,"two",null,true,false,[],{},-3,0.5])",
      R"([{"id":"a","nested":{"id":"inner","messageCount":9,"list":[1,{"x":[]}]}}])",
      "[" + deep + "]",
      "[" + shallow_enough + "]",
      "[{\"id\":\"a\",\"deep\":" + deep + "}]",
      // Not an array of entries.
      R"({})",
      R"("text")",
      R"(5)",
      "",
      " ",
      R"([)",
      R"(])",
      R"([,])",
      R"([1,])",
      R"([1 2])",
      R"([{"id":"a"}]x)",
      R"([{"id":"a"}][])",
      R"([{"id":"a"])",
      R"([{"id":"a",}])",
      R"([{"id" "a"}])",
      R"([{"id":}])",
      R"([{id:"a"}])",
      R"([tru])",
      R"([nul])",
      R"(['a'])",
      R"([{"id":"a"})",
      R"([{"id":"a"]})",
      R"([{"id":"a\"}])",
      R"([{"id":"a\q"}])",
      "\xEF\xBB\xBF[{\"id\":\"after a byte order mark\"}]",
  };
  // A failed ASSERT leaves only the helper, so the remaining texts are still checked.
  for (const std::string& text : cases) expect_read_as_parsed(text);
}

// Damage anywhere in a real index: the reading still agrees with the parser.
TEST(IndexText, DamagedTextIsReadAsTheParserReadsIt) {
  SummaryList list;
  for (int i = 0; i < 6; ++i) {
    // The values vary with i so that edits hit different kinds of members: the counts run -3, 4,
    // 11 up to 32, some titles hold an escaped quote and a two-byte character, and entry 4 has a
    // null updatedAt.
    list.emplace_back(
        Json{{"createdAt", "2026-01-01T00:00:00.000Z"},
             {"id", "c" + std::to_string(i)},
             {"messageCount", i * 7 - 3},
             {"mode", "general"},
             {"status", i % 2 ? "complete" : "active"},
             {"title", i % 3 ? "Ti\"tle \xC3\xA9" : "Untitled"},
             {"updatedAt", i == 4 ? Json(nullptr) : Json("2026-01-0" + std::to_string(i + 1))}});
  }
  // The last entry lacks most members and has a fractional count and nested values.
  list.emplace_back(Json{{"id", "x"}, {"messageCount", 2.5}, {"extra", {{"a", {1, 2, nullptr}}}}});
  const std::string text = index_text(list);
  // Pieces that change the structure, numbers, literals, escapes or encoding. The NUL needs the
  // count constructor, because a literal would end before it.
  const std::string pieces[] = {"\"",   "\\", "{", "}",    "[",    "]",
                                ",",    ":",  " ", "0",    "-",    "e",
                                ".",    "t",  "n", "\xC3", "\xFF", std::string(1, '\0'),
                                "\\u00"};
  // The seed is new on each run and stands in the trace, so a failing run can be repeated with it.
  const std::uint32_t seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = text;
    for (int edits = 1 + rng() % 3; edits > 0; --edits) {
      // The position may equal the size: an insert then appends and an erase removes nothing,
      // while the replacement has to check for it.
      const std::size_t at = rng() % (damaged.size() + 1);
      switch (rng() % 3) {
        case 0:
          damaged.erase(at, 1 + rng() % 4);
          break;
        case 1:
          damaged.insert(at, pieces[rng() % std::size(pieces)]);
          break;
        default:
          if (at < damaged.size()) damaged[at] = pieces[rng() % std::size(pieces)][0];
      }
    }
    expect_read_as_parsed(damaged);
    // The first disagreement ends the rounds. ASSERT returns from the helper alone, so the loop
    // has to ask for the failure itself.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(IndexText, WrittenTextIsTheArrayOfTheSummaries) {
  // The 7 shows that an entry which is not an object is written and read back too.
  const Json summaries = Json::array(
      {Json{{"id", "a"}, {"title", "\xC3\xA9\n"}, {"updatedAt", "2"}}, Json{{"id", "b"}}, 7});
  SummaryList list;
  for (const Json& s : summaries) list.emplace_back(s);
  EXPECT_EQ(index_text(list), dump_compact(summaries));
  EXPECT_EQ(index_text({}), "[]");
  // Writing what was read must give the same bytes again, so repeated load and save cycles do not
  // change the index.
  auto back = read_index_text(index_text(list));
  ASSERT_TRUE(back);
  EXPECT_EQ(index_text(*back), dump_compact(summaries));
}

}  // namespace
}  // namespace vantrelo
