// Verbatim mode fed by real speech: sound played into the session's PulseAudio is heard by the
// try-it back end's speech socket through the overlay page, and each settled block lands in the
// conversation file as a transcript line, in the order it was said, and in the transcript sheet.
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

}  // namespace
}  // namespace vantrelo
