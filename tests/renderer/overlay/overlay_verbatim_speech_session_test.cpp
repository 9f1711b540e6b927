// Verbatim mode fed by real speech: sound played into the session's PulseAudio is heard by the
// try-it back end's speech socket through the overlay page, and each settled block lands in the
// conversation file as a transcript line, in the order it was said, and in the transcript sheet;
// what a session heard stays out of the conversation of a session that ended before it.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "convo/files.hpp"
#include "convo/service.hpp"
#include "fake_backend/try_backend.hpp"
#include "support/fake_backend.hpp"
#include "support/overlay_session.hpp"
#include "support/page_app.hpp"
#include "token/token_store.hpp"
#include "transcript_lines.hpp"

extern char** environ;

namespace vantrelo {
namespace {

using namespace std::chrono_literals;
using testing::PageApp;
using testing::Reply;

class VerbatimSpeech : public testing::OverlayPageTest {
 protected:
  static void SetUpTestSuite() {
    auto& app = PageApp::get();
    testing::serve_try_backend(app.backend(), {});
    app.backend().on(
        "GET", "/v1/stt/realtime",
        Reply::json(200, {{"enabled", true}, {"model", "fake-stream"}, {"language", "en"}}));
    app.state().token->set_token("dev-token");
    ASSERT_NO_FATAL_FAILURE(testing::start_overlay_conversation(app, "verbatim"));
  }

  // Speech is heard a second after it is played.
  bool page_until(const std::string& expression,
                  std::chrono::milliseconds t = testing::test_time_left()) {
    return OverlayPageTest::page_until(expression, t);
  }

  // Two seconds of a 200 Hz buzz and a second and a half of silence, played into a sink
  // ("speaker" is the other side, "micfeed" the user's microphone) while the loop runs.
  void say(const std::string& sink) {
    const std::string voice = (app.output_dir() / "voice.wav").string();
    ASSERT_TRUE(run({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", voice, "synth", "2",
                     "sawtooth", "200", "vol", "0.5", "pad", "0", "1.5"}));
    // The whole voice is buffered on the server before it plays: a player held up on a busy
    // machine would otherwise leave gaps of silence in it, heard as sentences cut short.
    ASSERT_TRUE(run({"paplay", "--latency-msec=5000", "-d", sink, voice}));
  }
  bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = -1;
    if (!app.pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; })) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Waits, with the loop running, until a speech socket beyond the first `before` is open.
  bool socket_opens(std::size_t before) {
    return app.pump_until([&] { return app.backend().websocket_sessions().size() > before; });
  }

  Json stored_lines() { return testing::stored_transcript_lines(app); }

  // The conversation's row in the history list, as the native side lists it.
  Json listed(const std::string& id) {
    return page(
        "const r = await api.conversations.list({limit: 100});"
        "const c = r.conversations.find((c) => c.id === " +
        dump_compact(Json(id)) +
        ");"
        "return c ? {title: c.title, mode: c.mode, messageCount: c.messageCount} : null;");
  }

  // Ends the session on screen and waits for the setup window that takes over.
  void end_session() {
    if (page("return sessionEnded;") != true) app.click("overlay", "#btn-end-session");
    ASSERT_TRUE(page_until("sessionEnded"));
    ASSERT_TRUE(app.wait_loaded("setup"));
  }

  // Starts a session from the setup page, listening from its start, and waits until the page
  // holds the conversation the start gave it (none for "history") and streams the other side.
  // Use with ASSERT_NO_FATAL_FAILURE.
  void start_listening(const std::string& choice, const std::string& mode, Json& reply) {
    const std::size_t sockets = app.backend().websocket_sessions().size();
    reply = app.start_session({{"conversation", choice}, {"chatMode", mode}, {"autoListen", true}});
    ASSERT_EQ(reply["success"], true) << reply;
    ASSERT_TRUE(page_until("!sessionEnded && conversationId === " +
                           dump_compact(reply.value("conversationId", Json()))));
    ASSERT_TRUE(socket_opens(sockets));
  }

  // The page's calls, from the `from`th on, that would write through `channel` into the
  // conversation `id`.
  std::size_t writes_to(const std::string& id, const std::string& channel, std::size_t from) {
    const auto all = app.calls();
    std::size_t n = 0;
    for (std::size_t i = from; i < all.size(); ++i) {
      const Json args = json_member_or_null(all[i], "args");
      if (all[i]["channel"] == channel && args.is_array() && !args.empty() &&
          json_string_or_empty(args[0], "id") == id)
        ++n;
    }
    return n;
  }
};

TEST_F(VerbatimSpeech, HeardSpeechIsStoredAsTranscriptLinesInTheOrderItWasSaid) {
  ASSERT_TRUE(page_until("document.body.classList.contains('is-verbatim')"));
  std::size_t sockets = app.backend().websocket_sessions().size();
  app.click("overlay", "#listen-toggle");
  ASSERT_TRUE(socket_opens(sockets));
  say("speaker");
  ASSERT_TRUE(app.pump_until([&] { return stored_lines().size() == 1; })) << stored_lines();
  app.click("overlay", "#listen-toggle");

  sockets = app.backend().websocket_sessions().size();
  app.click("overlay", "#cmp-mic");
  ASSERT_TRUE(socket_opens(sockets));
  say("micfeed");
  ASSERT_TRUE(app.pump_until([&] { return stored_lines().size() == 2; })) << stored_lines();
  app.click("overlay", "#cmp-mic");

  const Json lines = stored_lines();
  EXPECT_EQ(lines[0]["who"], "them");
  EXPECT_EQ(lines[1]["who"], "you");
  const std::string first = lines[0]["content"];
  EXPECT_TRUE(testing::heard_in_order(first)) << first;
  EXPECT_FALSE(lines[1]["content"].get<std::string>().empty());
  // On screen as in the file; the heard rows stay hidden in this mode; the sheet has them too.
  EXPECT_EQ(page("return messages.filter((m) => m.role === 'transcript')"
                 ".map((m) => [m.who, m.content]);"),
            Json::array({Json::array({"them", lines[0]["content"]}),
                         Json::array({"you", lines[1]["content"]})}));
  EXPECT_EQ(page("return [document.getElementById('heard-row').hidden,"
                 " document.getElementById('heard-row-mic').hidden];"),
            Json::array({true, true}));
  EXPECT_EQ(page("return txEntries.map((e) => [e.who, e.text]);"),
            Json::array({Json::array({"them", lines[0]["content"]}),
                         Json::array({"you", lines[1]["content"]})}));
  app.snapshot("overlay", "verbatim-heard");
  EXPECT_EQ(app.console_errors("overlay"), std::vector<std::string>{});
}

// What the other side said in a Meeting session is still in its heard row when the session
// ends; the next session, in Verbatim, neither writes it into the ended conversation nor
// renames that one, however that session picks its conversation.
TEST_F(VerbatimSpeech, ASessionThatEndedKeepsItsConversationFromTheNext) {
  for (const std::string choice : {"new", "continue", "history"}) {
    SCOPED_TRACE(choice);
    ASSERT_NO_FATAL_FAILURE(end_session());
    Json meeting;
    ASSERT_NO_FATAL_FAILURE(start_listening("new", "meeting", meeting));
    const std::string earlier = meeting["conversationId"];
    app.type("overlay", "#question-input", "What is a B-tree?");
    app.click("overlay", "#btn-ask");
    ASSERT_TRUE(
        page_until("!streaming && messages.length === 2 && messages[1].status === 'complete'"));
    say("speaker");
    ASSERT_TRUE(page_until("heard.system.settled && heard.system.buffer !== ''"))
        << dump_compact(page("return heard;"));
    ASSERT_TRUE(app.pump_until([&] {
      auto c = stored(earlier);
      return c && (*c)["messages"].size() == 2 &&
             (*c)["messages"][1].value("status", "") == "complete";
    }));
    const Json before = *stored(earlier);
    const Json row_before = listed(earlier);
    ASSERT_EQ(row_before["messageCount"], 2) << row_before;

    ASSERT_NO_FATAL_FAILURE(end_session());
    const std::size_t calls = app.calls().size();
    Json reply;
    ASSERT_NO_FATAL_FAILURE(start_listening(choice, "verbatim", reply));
    if (choice == "continue") {
      EXPECT_EQ(reply["conversationId"], earlier);
    }
    if (choice == "history") {
      EXPECT_TRUE(page_until("!document.getElementById('history-panel').hidden"));
    }
    // Nothing heard before the start is left to this session.
    EXPECT_EQ(page("return [heard.system.buffer, heard.mic.buffer];"), Json::array({"", ""}));

    if (choice != "continue") {
      // The Verbatim session's own conversation holds what was heard in it, under its own
      // transcript title.
      say("speaker");
      ASSERT_TRUE(page_until("conversationId !== null"));
      ASSERT_TRUE(app.pump_until([&] { return stored_lines().size() == 1; })) << stored_lines();
      ASSERT_TRUE(
          page_until("document.getElementById('conversation-title').textContent"
                     ".startsWith('Transcript ')"));
      const std::string own = page("return conversationId;");
      EXPECT_NE(own, earlier);
      ASSERT_TRUE(app.pump_until([&] {
        auto c = stored(own);
        return c && c->value("title", "").rfind("Transcript ", 0) == 0;
      }));
      const Json mine = *stored(own);
      ASSERT_EQ(mine["messages"].size(), 1u) << mine;
      EXPECT_EQ(mine["messages"][0]["role"], "transcript");
      const std::string said = mine["messages"][0]["content"];
      EXPECT_TRUE(testing::heard_in_order(said)) << said;
    }
    app.snapshot("overlay", "next-session-" + choice);

    // The ended conversation is as it was: nothing was sent to it, nothing stored in it.
    EXPECT_EQ(writes_to(earlier, "vantrelo:conversation:appendTranscript", calls), 0u);
    EXPECT_EQ(writes_to(earlier, "vantrelo:conversation:rename", calls), 0u);
    const Json after = *stored(earlier);
    EXPECT_EQ(after["title"], before["title"]);
    EXPECT_EQ(after["messages"], before["messages"]);
    EXPECT_EQ(listed(earlier), row_before);
  }
  ASSERT_NO_FATAL_FAILURE(end_session());
  ASSERT_NO_FATAL_FAILURE(testing::start_overlay_conversation(app, "verbatim"));
  EXPECT_EQ(app.console_errors("overlay"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantrelo
