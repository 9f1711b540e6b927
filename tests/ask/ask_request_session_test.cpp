// The ask request: the failure order with its pushes, and the body the back end receives.
#include "answer_fixture.hpp"
#include "ask/ask_request.hpp"

using namespace vantrelo;
using namespace vantrelo::testing;

namespace {

// Calls the request handler directly, with no window or page, and reads the pushes and the back
// end's requests afterwards.
class AskRequestTest : public AnswerFixture {
 protected:
  void SetUp() override {
    AnswerFixture::SetUp();
    // The stream ends after one chunk with no "done" event, and the asks below still expect
    // success, so the end of the stream is enough to complete an answer.
    backend.on("POST", "/v1/ask",
               Reply::stream().write(sse_line(Json{{"type", "chunk"}, {"text", "ok"}})));
  }
  Json ask(const Json& payload) {
    // The handler takes the call's argument list, so the payload is wrapped as its single element.
    return handle_ask_request(*service, *client, *config, Json::array({payload}));
  }
  // The body of the last "/v1/ask" request.
  Json sent_body() {
    auto sent = backend.requests_to("/v1/ask");
    // With no request, or a body that is not JSON, the result is null, which the caller's
    // is_object check turns into a plain test failure.
    if (sent.empty()) return nullptr;
    return sent.back().json().value_or(Json());
  }
};

TEST_F(AskRequestTest, FailuresBeforeTheStreamArePushedAndReplied) {
  const std::string cid = new_conversation();
  const std::string not_configured(kAskNotConfiguredText);
  const std::string no_conversation(kNoActiveConversationText);
  struct Case {
    const char* name;
    Json payload;
    bool configured;
    std::string error;
  };
  // The rows follow the order of the checks. A payload that is not even an object still gets the
  // "not configured" text, so the settings are checked before the payload. A missing, malformed or
  // unknown conversation and a messageId that is not a string share one text. "bad id" is a string
  // and passes those checks, so it fails later with the text of the stream's preparation.
  const std::vector<Case> cases = {
      {"not configured comes first", "not an object", false, not_configured},
      {"not configured with ids", Json{{"conversationId", cid}, {"messageId", "a"}}, false,
       not_configured},
      {"payload not an object", Json::array({1}), true, no_conversation},
      {"no conversationId", Json{{"messageId", "m-1"}}, true, no_conversation},
      {"conversationId fails the pattern", Json{{"conversationId", "../x"}, {"messageId", "m-1"}},
       true, no_conversation},
      {"conversation not stored", Json{{"conversationId", "nope"}, {"messageId", "m-1"}}, true,
       no_conversation},
      {"numeric messageId", Json{{"conversationId", cid}, {"messageId", 7}}, true, no_conversation},
      {"bad message id (from the stream's preparation)",
       Json{{"conversationId", cid}, {"messageId", "bad id"}}, true,
       "invalid conversation or message id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty token is what makes the program count as not configured here.
    tokens->set_token(c.configured ? "tok" : "");
    // The pushes pile up over the cases, so each case compares with the count before it: exactly
    // one more is right, and a second push for the same failure would show.
    const std::size_t before = pushes.events().size();
    EXPECT_EQ(ask(c.payload), Json({{"error", c.error}}));
    const auto all = pushes.events();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().event, "vantrelo:llmError");
    // The push echoes the ids just as the payload gave them, even invalid ones: messageId 7 comes
    // back as the number 7. A member that is absent, or a payload that is no object, gives null.
    const Json* cid_member = json_member(c.payload, "conversationId");
    const Json* mid_member = json_member(c.payload, "messageId");
    EXPECT_EQ(all.back().payload,
              Json({{"conversationId", cid_member ? *cid_member : Json(nullptr)},
                    {"error", c.error},
                    {"messageId", mid_member ? *mid_member : Json(nullptr)}}));
  }
  EXPECT_EQ(backend.request_count(), 0u);
}

// Each case stores settings, merges its payload over the base and checks some members of the body
// that arrives.
TEST_F(AskRequestTest, BodyFromPayloadAndSettings) {
  const std::string cid = new_conversation();
  const Json base = {{"conversationId", cid}, {"question", "Why?"}};
  struct Case {
    const char* name;
    Json settings;  // stored before the ask
    Json payload;   // merged over base
    Json expected;  // members of the sent body to check
  };
  // The extra info is built from the non-empty texts and the files, joined by a rule of dashes,
  // with a blank line between files. "E", "" and these two files give "E", the rule, "### File:
  // a.txt" with A, then "### File: b.md" with B. A text of one space is not empty and stays.
  // Records without a string content are dropped.
  const Json files2 = Json::array(
      {Json{{"name", "a.txt"}, {"content", "A"}}, Json{{"name", "b.md"}, {"content", "B"}}});
  // Language and translateTo come from the payload unless empty there, then from the settings, and
  // language ends at "auto". The model comes from the settings alone, an empty one becoming null.
  // A mode must match exactly, so "Coding" falls to "general". Images and history that are not
  // arrays become empty arrays, while resumeData, jobDescription and customInstructions keep
  // whatever type was stored.
  const std::vector<Case> cases = {
      {"defaults", Json::object(), Json::object(),
       Json{{"attachmentContext", ""},
            {"chatMode", "general"},
            {"conversationHistory", Json::array()},
            {"customInstructions", ""},
            {"extraInfo", ""},
            {"images", Json::array()},
            {"jobDescription", ""},
            {"language", "auto"},
            {"model", nullptr},
            {"question", "Why?"},
            {"resumeData", nullptr},
            {"screenText", ""},
            {"translateTo", ""}}},
      {"one file only", Json{{"extraFiles", Json::array({Json{{"name", "N"}, {"content", "C"}}})}},
       Json::object(), Json{{"extraInfo", "### File: N\nC"}}},
      {"extra info and two files",
       Json{{"extraInfo", "E"}, {"additionalInfo", ""}, {"extraFiles", files2}}, Json::object(),
       Json{{"extraInfo", "E\n\n---\n\n### File: a.txt\nA\n\n### File: b.md\nB"}}},
      {"blank texts stay, bad records go",
       Json{{"extraInfo", " "},
            {"additionalInfo", "More"},
            {"extraFiles",
             Json::array({Json{{"name", "x"}}, 5, Json{{"name", "y"}, {"content", 1}}})}},
       Json::object(), Json{{"extraInfo", " \n\n---\n\nMore"}}},
      {"model setting, payload model ignored", Json{{"model", "gpt-x"}}, Json{{"model", "other"}},
       Json{{"model", "gpt-x"}}},
      {"empty model setting", Json{{"model", ""}}, Json::object(), Json{{"model", nullptr}}},
      {"empty language and translateTo fall back", Json{{"language", "de"}, {"translateTo", "fr"}},
       Json{{"language", ""}, {"translateTo", ""}},
       Json{{"language", "de"}, {"translateTo", "fr"}}},
      {"payload language wins", Json{{"language", "de"}}, Json{{"language", "en"}},
       Json{{"language", "en"}}},
      {"mode in another case", Json::object(), Json{{"chatMode", "Coding"}},
       Json{{"chatMode", "general"}}},
      {"mode from the setting", Json{{"chatMode", "interview"}}, Json::object(),
       Json{{"chatMode", "interview"}}},
      {"bad mode setting", Json{{"chatMode", "nonsense"}}, Json::object(),
       Json{{"chatMode", "general"}}},
      {"non-array images and history", Json::object(),
       Json{{"images", "x"}, {"conversationHistory", Json::object()}},
       Json{{"images", Json::array()}, {"conversationHistory", Json::array()}}},
      {"arrays copied whole", Json::object(),
       Json{{"images", Json::array({Json{{"any", 1}}})},
            {"conversationHistory", Json::array({"h"})},
            {"screenText", "S"},
            {"attachmentContext", "AC"}},
       Json{{"images", Json::array({Json{{"any", 1}}})},
            {"conversationHistory", Json::array({"h"})},
            {"screenText", "S"},
            {"attachmentContext", "AC"}}},
      {"settings as stored",
       Json{{"resumeData", Json{{"name", "R"}}},
            {"jobDescription", 5},
            {"customInstructions", true}},
       Json::object(),
       Json{{"resumeData", Json{{"name", "R"}}},
            {"jobDescription", 5},
            {"customInstructions", true}}},
  };
  // All cases ask in one conversation, so each needs a message id of its own: "ai-1", "ai-2" and
  // so on.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings outlive a case; without this, one case's language or files would leak into the
    // next one's body.
    for (const char* key :
         {"extraInfo", "additionalInfo", "extraFiles", "model", "language", "translateTo",
          "chatMode", "resumeData", "jobDescription", "customInstructions"}) {
      remove_config_value(*config, key);
    }
    for (const auto& [key, value] : c.settings.items()) set_config_value(*config, key, value);
    Json payload = base;
    payload["messageId"] = "ai-" + std::to_string(++n);
    for (const auto& [key, value] : c.payload.items()) payload[key] = value;
    // Stops the test on a failed ask, since sent_body would then return the request of an earlier
    // case.
    ASSERT_EQ(ask(payload), Json({{"success", true}}));
    const Json body = sent_body();
    ASSERT_TRUE(body.is_object());
    // The body has the same 13 members whatever the payload held, so an expected list may name
    // just the ones its case is about.
    EXPECT_EQ(body.size(), 13u);
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(body[key], value) << key;
  }
}

TEST_F(AskRequestTest, QuestionIsStoredAndAnswered) {
  const std::string cid = new_conversation();
  Json payload = {
      {"conversationId", cid},
      {"messageId", "ai-1"},
      {"question", "Q"},
      {"userMessage", Json{{"id", "u-1"}, {"role", "user"}, {"content", "Q"}}},
      {"priorMessages", Json::array({Json{{"id", "p-1"}, {"role", "user"}, {"content", "P"}}})}};
  EXPECT_EQ(ask(payload), Json({{"success", true}}));
  auto c = load_conversation(*files, cid);
  ASSERT_TRUE(c);
  // The order is the prior message, the question, then the answer, so prior messages go in ahead
  // of the question they came before.
  ASSERT_EQ((*c)["messages"].size(), 3u);
  EXPECT_EQ((*c)["messages"][0]["id"], "p-1");
  EXPECT_EQ((*c)["messages"][1]["id"], "u-1");
  EXPECT_EQ((*c)["messages"][2]["content"], "ok");
  // Stored, not sent.
  EXPECT_FALSE(sent_body().contains("userMessage"));
  EXPECT_FALSE(sent_body().contains("priorMessages"));
}

}  // namespace
