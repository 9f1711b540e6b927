// The conversation channels through the command `ipc` and the program's channel table.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "convo/attachments.hpp"
#include "convo/messages.hpp"
#include "convo/service.hpp"
#include "ipc/dispatch.hpp"
#include "store_fixture.hpp"

namespace vantrelo {
namespace {

using testing::conversation_json;
using testing::StoreTest;

// Sends JSON payloads through ipc() and compares the JSON replies. The fixture puts a
// ConversationService over the test store into app_, so a reply and a direct look through
// service() or files_ concern the same records. Several tests use both, because a channel can
// answer one thing and store another. The constant here is the refusal expected for a missing,
// malformed or unknown id, and also for blank transcript content.
const Json kNotFound{{"error", "Not found"}, {"success", false}};

class ChannelsTest : public StoreTest {
 protected:
  ChannelsTest() { app_.conversation_service = new_conversation_service(files_, nullptr); }

  // args is the argument list, so it must be an array; the empty default is a call without
  // arguments. A failed dispatch is recorded as a test failure and yields a null Json, so an error
  // reply is never dereferenced.
  Json call(const std::string& channel, Json args = Json::array()) {
    auto reply =
        ipc(app_, "overlay", Json{{"channel", "vantrelo:conversation:" + channel}, {"args", args}});
    EXPECT_TRUE(reply.ok()) << channel << ": " << (reply.ok() ? "" : reply.error());
    return reply.ok() ? *reply : Json();
  }
  Json call1(const std::string& channel, Json payload) {
    return call(channel, Json::array({payload}));
  }
  ConversationService& service() { return *app_.conversation_service; }

  std::string created(const std::string& mode = "general") {
    Json reply = call1("create", {{"mode", mode}});
    EXPECT_EQ(reply["success"], true);
    return reply["conversation"]["id"];
  }

  AppState app_;
};

TEST_F(ChannelsTest, MissingOrUnknownIds) {
  for (const Json& payload : {Json(nullptr), Json::object(), Json{{"id", "unknown"}},
                              Json{{"id", 5}}, Json{{"id", "bad id"}}}) {
    EXPECT_EQ(call1("get", payload), kNotFound) << payload;
    EXPECT_EQ(call1("setActive", payload), kNotFound) << payload;
    EXPECT_EQ(call1("rename", payload), kNotFound) << payload;
    EXPECT_EQ(call1("export", payload), kNotFound) << payload;
    // The content is not blank because blank content gets the same refusal, which would hide
    // whether the id was checked.
    Json transcript = payload.is_object() ? payload : Json::object();
    transcript["content"] = "heard";
    EXPECT_EQ(call1("appendTranscript", transcript), kNotFound) << payload;
  }
  EXPECT_EQ(call("get"), kNotFound);  // no args at all
  // A malformed or missing id is refused, but deleting a well-formed id that was never stored
  // succeeds, since there is nothing left to remove.
  EXPECT_EQ(call1("delete", {{"id", "bad id"}}), kNotFound);
  EXPECT_EQ(call1("delete", Json::object()), kNotFound);
  EXPECT_EQ(call1("delete", {{"id", "never-stored"}}), (Json{{"success", true}}));
  EXPECT_EQ(call("getActive"), (Json{{"conversation", nullptr}, {"success", true}}));
}

TEST_F(ChannelsTest, CreateSetActiveRenameDelete) {
  const std::string empty_one = created();
  // Modes match by exact case: "CODING" is not "coding" and falls back to "general", as checked
  // below.
  const std::string id = created("CODING");
  EXPECT_FALSE(service().get_conversation(empty_one)) << "empty conversations are swept on create";
  Json got = call1("get", {{"id", id}});
  EXPECT_EQ(got["success"], true);
  EXPECT_EQ(got["conversation"]["mode"], "general");
  EXPECT_EQ(call("getActive")["conversation"]["id"], id);
  // The message must be stored before the next create, which would otherwise sweep this
  // conversation as it did empty_one.
  ASSERT_TRUE(append_message(*files_, id, {{"role", "user"}, {"content", "keep me"}}).ok());
  EXPECT_EQ(call1("create", {{"mode", "coding"}})["conversation"]["mode"], "coding");
  EXPECT_TRUE(service().get_conversation(id)) << "a conversation with messages is kept";
  EXPECT_EQ(call1("setActive", {{"id", id}}), (Json{{"activeId", id}, {"success", true}}));
  // The refused call still has an effect: without an id it clears the active conversation set just
  // above.
  EXPECT_EQ(call1("setActive", Json::object()), kNotFound);
  EXPECT_FALSE(service().get_active_conversation_id());

  EXPECT_EQ(call1("rename", {{"id", id}, {"title", "  Plans  "}}),
            (Json{{"success", true}, {"title", "Plans"}}));
  EXPECT_EQ(call1("rename", {{"id", id}, {"title", 5}}),
            (Json{{"success", true}, {"title", "Untitled"}}));
  EXPECT_EQ(call1("delete", {{"id", id}}), (Json{{"success", true}}));
  EXPECT_EQ(call1("get", {{"id", id}}), kNotFound);
}

TEST_F(ChannelsTest, ListLimits) {
  // i ends at 59, the last valid second, so each record has its own timestamp and c59 is the
  // newest.
  for (int i = 0; i < 60; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-01-01T00:00:%02d.000Z", i);
    put_sealed("c" + std::to_string(i) + ".json",
               conversation_json("c" + std::to_string(i), stamp));
  }
  // A limit that is negative, a string or floating-point (even 10.0) falls back to 50, 0 is raised
  // to 1, and 1000 returns all 60 stored.
  struct Case {
    Json payload;
    std::size_t size;
  } cases[] = {{Json{{"limit", -1}}, 50},   {Json{{"limit", 10.0}}, 50}, {Json{{"limit", 0}}, 1},
               {Json{{"limit", 1000}}, 60}, {Json{{"limit", "5"}}, 50},  {Json(nullptr), 50},
               {Json{{"limit", 7}}, 7}};
  for (const Case& c : cases) {
    Json reply = call1("list", c.payload);
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["conversations"].size(), c.size) << c.payload;
    EXPECT_EQ(reply["total"], 60);
  }
  Json page = call1("list", {{"limit", 7}});
  // Newest first, seven items run from c59 to c53. The cursor is the last id shown, and the next
  // page starts after it, at c52.
  EXPECT_EQ(page["nextCursor"], "c53");
  Json next = call1("list", {{"limit", 7}, {"cursor", "c53"}});
  EXPECT_EQ(next["conversations"][0]["id"], "c52");
  EXPECT_EQ(call1("list", {{"cursor", "nope"}}), (Json{{"conversations", Json::array()},
                                                       {"nextCursor", nullptr},
                                                       {"success", true},
                                                       {"total", 60},
                                                       {"withMessages", 0}}));
}

TEST_F(ChannelsTest, ExportCarriesAttachmentData) {
  const std::string id = created();
  auto att = store_attachment(service(), id, "pic", "image/png", "image", "QUJD");
  ASSERT_TRUE(att.ok());
  ASSERT_TRUE(
      append_message(*files_, id, {{"role", "user"}, {"content", "![p](attachment:" + *att + ")"}})
          .ok());
  // export keeps the reference in the message and carries the data apart in attachments, while get
  // replaces the reference with a data URL built from the stored type and data.
  Json exported = call1("export", {{"id", id}});
  EXPECT_EQ(exported["success"], true);
  EXPECT_EQ(exported["conversation"]["attachments"][0]["data"], "QUJD");
  EXPECT_EQ(exported["conversation"]["messages"][0]["content"], "![p](attachment:" + *att + ")");
  Json got = call1("get", {{"id", id}});
  EXPECT_EQ(got["conversation"]["messages"][0]["content"], "![p](data:image/png;base64,QUJD)");
}

TEST_F(ChannelsTest, AppendTranscript) {
  const std::string id = created();
  // Reads the conversation again on each call, so the checks see what is stored. The auto return
  // type makes a copy, so the result does not refer into a temporary.
  auto messages = [&] { return (*service().get_conversation(id))["messages"]; };

  // U+3000, the ideographic space, counts as blank too.
  EXPECT_EQ(call1("appendTranscript", {{"id", id}, {"content", " \u3000 "}}), kNotFound);
  EXPECT_TRUE(messages().empty());

  Json first = call1("appendTranscript", {{"id", id},
                                          {"messageId", "line-1"},
                                          {"who", "you"},
                                          {"content", "hel"},
                                          {"raw", "hel"},
                                          {"at", 1000}});
  EXPECT_EQ(first, (Json{{"message",
                          {{"content", "hel"},
                           {"id", "line-1"},
                           {"raw", "hel"},
                           {"role", "transcript"},
                           {"timestamp", 1000},
                           {"who", "you"}}},
                         {"success", true}}));
  // A repeated messageId updates the stored line instead of adding one. The reply shows this
  // call's who, yet the stored line keeps its first who and timestamp, and the raw text that was
  // not sent again.
  Json second = call1(
      "appendTranscript",
      {{"id", id}, {"messageId", "line-1"}, {"who", "them"}, {"content", "hello"}, {"at", 5}});
  EXPECT_EQ(second["message"]["who"], "them");
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0], (Json{{"content", "hello"},
                                 {"id", "line-1"},
                                 {"raw", "hel"},
                                 {"role", "transcript"},
                                 {"timestamp", 1000},
                                 {"who", "you"}}));

  // An underscore or a 65th character gets the messageId replaced by a generated one of 36
  // characters. Sending each twice shows that equal bad ids do not update one line: 1 + 2 x 2
  // gives the five messages counted below.
  for (const std::string& bad_id : {std::string("a_b"), std::string(65, 'a')}) {
    for (int i = 0; i < 2; ++i) {
      Json reply = call1("appendTranscript", {{"id", id}, {"messageId", bad_id}, {"content", "x"}});
      const std::string stored_id = reply["message"]["id"];
      EXPECT_EQ(stored_id.size(), 36u) << bad_id;
    }
  }
  EXPECT_EQ(messages().size(), 5u);

  // A who other than the exact "you" becomes "them". at must be an integer that fits int64: 1.5,
  // "1000" and 2^63, one past the maximum, become 0, while -5 and the minimum are kept. The
  // minimum is written as a subtraction because its digits alone do not fit a signed literal.
  struct Case {
    Json who, at;
    std::string stored_who;
    std::int64_t stored_at;
  } cases[] = {
      {"You", -5, "them", -5},
      {"me", 1.5, "them", 0},
      {nullptr, "1000", "them", 0},
      {"you", Json(std::uint64_t{9223372036854775808ull}), "you", 0},
      {"you", Json(std::int64_t{-9223372036854775807ll - 1}), "you", -9223372036854775807ll - 1}};
  for (const Case& c : cases) {
    Json reply =
        call1("appendTranscript", {{"id", id}, {"content", "x"}, {"who", c.who}, {"at", c.at}});
    EXPECT_EQ(reply["message"]["who"], c.stored_who) << c.who;
    EXPECT_EQ(reply["message"]["timestamp"], c.stored_at) << c.at;
  }

  // Each pair of bytes is one character. The limit counts characters: 25000 are cut to 20000,
  // which is 40000 bytes.
  std::string long_text;
  for (int i = 0; i < 25000; ++i) long_text += "\xC3\xA9";
  Json cut = call1("appendTranscript", {{"id", id}, {"content", long_text}, {"raw", long_text}});
  std::string expected;
  for (int i = 0; i < 20000; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(cut["message"]["content"], expected);
  EXPECT_EQ(cut["message"]["raw"], expected);
  EXPECT_EQ(messages().back()["content"], expected);
}

}  // namespace
}  // namespace vantrelo
