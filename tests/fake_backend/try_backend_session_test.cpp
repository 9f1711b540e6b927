// The program's own channels against the standalone try-it back end: each feature a user tries
// reaches a route that answers in the shape the program reads. Real stores in a temp dir, the
// session's keyring, and a stand-in "xdg-open" on PATH that records what the desktop would
// open (the test plays the browser for Google sign-in).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "api/api_client.hpp"
#include "api/http.hpp"
#include "app/app_state.hpp"
#include "config/config_store.hpp"
#include "convo/files.hpp"
#include "convo/service.hpp"
#include "fake_backend/standalone.hpp"
#include "fake_backend/voice.hpp"
#include "ipc/channel_table.hpp"
#include "ipc/dispatch.hpp"
#include "stt/speech_state.hpp"
#include "support/event_recorder.hpp"
#include "support/files.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"
#include "token/token_store.hpp"
#include "util/base64.hpp"

namespace vantrelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::StandaloneBackend;
using testing::TempDir;

// Given to the back end on its command line and compared with the token store after sign-in. It
// differs from the default in TryBackendOptions, so a match shows that the option took effect.
const std::string kToken = "tok-9";
// A 1×1 PNG.
const std::string kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
    "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// One back end serves the whole suite, while each test gets its own temp dir, stores, speech state
// and event recorder. A test therefore starts signed out with no server address: it calls
// sign_in() or goes through a login channel before using routes that want the token. Requests
// enter through call(), as channel messages; results are read from the reply, the recorded events
// and the stores.
class TryTheProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_dir_ = new TempDir();
    update_ = std::string(300000, 'u');
    // The update file has to exist before the back end starts, because installing the routes reads
    // it and throws when it cannot. Its name matters too: the update test expects it back in the
    // download address and on disk.
    testing::write_file(*server_dir_ / "vantrelo_1.2.0_amd64.deb", update_);
    backend_ = new StandaloneBackend({"--token", kToken, "--update-file",
                                      (*server_dir_ / "vantrelo_1.2.0_amd64.deb").string(),
                                      "--update-version", "1.2.0"});
  }
  static void TearDownTestSuite() {
    // The back end goes before the directory that holds the file it publishes.
    delete backend_;
    delete server_dir_;
  }

  void SetUp() override {
    // An empty address means the back end did not start, and error() tells why. A failed ASSERT in
    // SetUp skips the test body but still runs TearDown, which is why TearDown checks `app` before
    // using it.
    ASSERT_FALSE(base().empty()) << backend_->error();
    ASSERT_TRUE(init_http_library().ok());
    opener.emplace(dir.path());

    app = std::make_shared<AppState>();
    app->config = load_config_store(dir / "config");
    app->token = new_token_store(dir / "config");
    auto api = build_api_client(app->config, app->token);
    ASSERT_TRUE(api.ok()) << api.error();
    app->api = *api;
    app->speech = create_speech_state(app->config, app->token);
    // The app and the conversation service share one recorder, so a test sees the events of both
    // in a single list.
    app->events = events;
    // Kept in the fixture as well, so a test can load a conversation from the store and compare it
    // with what was streamed.
    files = std::make_shared<ConversationFiles>(dir / "data" / "conversations");
    app->conversation_service = new_conversation_service(files, events);
    // Window work queued for the GUI loop (bringing the setup window back after a Google
    // sign-in) runs on the stand-in and finds no window.
    gui.emplace();
  }
  void TearDown() override {
    // Streams are stopped while the app and the recorder still exist; a test that returned early
    // at a failed ASSERT may have left one running.
    if (app && app->speech) stop_speech_streams(*app->speech, std::nullopt);
    gui.reset();
    opener.reset();
  }

  static std::string base() { return backend_->base_url(); }
  // Runs one channel. A dispatch error fails the test and yields a null Json, but a refusal by a
  // route is an ordinary reply with "success" false, which the caller has to compare itself.
  Json call(const std::string& channel, Json args = Json::array()) {
    auto r = dispatch_channel(channel_table(), app.get(), "setup", channel, std::move(args));
    EXPECT_TRUE(r.ok()) << channel << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : Json();
  }
  // Takes the pasted-token path, which stores server address and token in one call. ASSERT needs a
  // void function, and a failure returns from this helper only, not from the test that called it.
  void sign_in() {
    ASSERT_EQ(call("vantrelo:saveToken", Json::array({{{"serverUrl", base()}, {"token", kToken}}})),
              Json({{"success", true}}));
  }
  // Declared first, so destroyed last, after the members that were given paths inside it.
  TempDir dir;
  std::shared_ptr<AppState> app;
  std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
  std::shared_ptr<ConversationFiles> files;
  std::optional<testing::RecordingOpener> opener;
  std::optional<testing::GuiLoopStandIn> gui;

  // GoogleTest builds a new fixture object for each test, so what the suite shares has to be
  // static.
  static inline TempDir* server_dir_ = nullptr;
  static inline StandaloneBackend* backend_ = nullptr;
  static inline std::string update_;
};

// The cases run in order against one app and lean on each other: login stores the server and token
// that later cases use without naming them, and parseResume stores the résumé that enhanceResume
// adds its summary to.
TEST_F(TryTheProgram, SignInAccountModelsAndTools) {
  const Json user = {{"email", "ann@example.test"}, {"name", "Dev User"}, {"plan", "local"}};
  const std::string resume = "Ann Example\nEngineer who ships. Led a team of four.\n";
  // The final newline is trimmed before counting: 11 characters of name, 1 newline and 39 of text
  // make 51. The inner newline stays in "rawText" but becomes a space in "preview".
  const Json parsed = {{"charCount", 51},
                       {"fileName", "cv.md"},
                       {"name", "Ann Example"},
                       {"parsed", true},
                       {"preview", "Ann Example Engineer who ships. Led a team of four."},
                       {"rawText", "Ann Example\nEngineer who ships. Led a team of four."},
                       {"wordCount", 10}};
  struct Case {
    std::string channel;
    Json payload;  // null: no argument
    Json reply;    // exact, unless `has` names members to check instead
    std::vector<std::string> has = {};
  };
  // Cases with a `has` list get more in the reply than is compared here, such as the model list or
  // the page text. In the tidy case the fillers go, the double space shrinks to one, and capitals
  // and a final full stop are added.
  const Case cases[] = {
      {"vantrelo:googleAvailable", {{"serverUrl", base()}}, {{"available", true}}},
      {"vantrelo:login",
       {{"serverUrl", base() + "/"}, {"email", "ann@example.test"}, {"password", "pw"}},
       {{"success", true}, {"user", user}}},
      {"vantrelo:me", nullptr, {{"success", true}, {"user", user}}},
      {"vantrelo:checkServer", nullptr, {{"ok", true}}},
      {"vantrelo:forgotPassword",
       {{"serverUrl", base()}, {"email", "ann@example.test"}},
       {{"success", true}}},
      {"vantrelo:discoverModels", nullptr, {{"success", true}, {"total", 4}}, {"success", "total"}},
      {"vantrelo:probeModel",
       {{"model", "echo-large"}},
       {{"model", "echo-large"}, {"reasoning", true}, {"success", true}, {"vision", true}}},
      {"vantrelo:probeModel",
       {{"model", "gpt-4o"}},
       {{"error", "No such model"}, {"success", false}}},
      {"vantrelo:tidy",
       {{"text", "um so we shipped it.  uh it worked"}, {"language", "en"}},
       {{"success", true}, {"text", "So we shipped it. It worked."}}},
      {"vantrelo:summarizeJD",
       {{"text", "We build tools. You will own the API. Apply now."}, {"model", "echo-small"}},
       {{"success", true}, {"summary", "In short: We build tools. You will own the API."}}},
      {"vantrelo:fetchUrl",
       {{"url", "https://example.test/jobs/1"}},
       {{"success", true}, {"url", "https://example.test/jobs/1"}},
       {"success", "url"}},
      {"vantrelo:fetchUrl",
       {{"url", "file:///etc/passwd"}},
       {{"error", "Enter an http:// or https:// address"}, {"success", false}}},
      {"vantrelo:parseResume",
       {{"name", "cv.md"}, {"dataBase64", base64_encode(resume)}},
       {{"data", parsed}, {"success", true}}},
      {"vantrelo:parseFile",
       {{"name", "notes.txt"}, {"dataBase64", base64_encode("  hello there \n")}},
       {{"success", true}, {"text", "hello there"}}},
      {"vantrelo:parseFile",
       {{"name", "cv.pdf"}, {"dataBase64", base64_encode("%PDF-1.4 binary")}},
       {{"error",
         "The fake back end reads text files only: save the document as .txt or .md to try it"},
        {"success", false}}},
      {"vantrelo:enhanceResume",
       {{"rawText", parsed["rawText"]}, {"model", "echo-small"}},
       {{"success", true},
        {"summary",
         "Summary: Ann Example Engineer who ships. Led a team of four. (10 words in all)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel + " " + dump_compact(c.payload));
    // A null payload becomes an empty argument list, not a list holding null.
    const Json got =
        call(c.channel, c.payload.is_null() ? Json::array() : Json::array({c.payload}));
    if (c.has.empty()) {
      EXPECT_EQ(got, c.reply);
    } else {
      // `c` is const, so operator[] cannot add a missing member: each name in `has` must also be
      // in `reply`.
      for (const std::string& member : c.has) EXPECT_EQ(got[member], c.reply[member]) << member;
    }
  }
  // What the program keeps: the server, the token, the parsed and enhanced résumé.
  EXPECT_EQ(app->token->get_token(), kToken);
  // Login was given the address with a trailing slash; the stored one has none.
  EXPECT_EQ(get_config_value(*app->config, "serverUrl"), base());
  // The parseFile cases ran after parseResume, so this also shows that reading a plain file leaves
  // the stored résumé alone.
  Json kept = parsed;
  kept["aiSummary"] =
      "Summary: Ann Example Engineer who ships. Led a team of four. (10 words in all)";
  EXPECT_EQ(get_config_value(*app->config, "resumeData"), kept);
  // The catalogue the setup page shows.
  const Json models = call("vantrelo:discoverModels")["models"];
  // The same reply gives "total" as 4, so the length of the list cannot be taken from that member.
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0]["id"], "echo-small");
  EXPECT_EQ(models[0]["isDefault"], true);
  EXPECT_EQ(models[2]["capabilities"]["vision"], false);
}

// The test is the browser: it follows the back end's page to the program's loopback listener.
std::string browse(const std::string& url) {
  std::string page;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The back end's page answers with a redirect to the program's loopback port; without following
  // it, the sign-in would never get its code.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
  // The unary plus turns the lambda into a plain function pointer, which a variadic C function
  // needs. libcurl passes 1 as the second argument, so `n` is the byte count, and returning any
  // other number would abort the transfer.
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* ud) -> size_t {
        static_cast<std::string*>(ud)->append(p, n);
        return n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &page);
  // The result is not checked here: a failed transfer leaves the page empty or cut short, and the
  // caller's search for the heading then fails and prints it.
  curl_easy_perform(h);
  curl_easy_cleanup(h);
  return page;
}

TEST_F(TryTheProgram, GoogleSignInThroughTheBrowser) {
  // The login call returns only after the browser has come back, so it runs on its own thread
  // while this one plays the browser.
  auto reply = std::async(std::launch::async, [this] {
    return call("vantrelo:loginGoogle", Json::array({{{"serverUrl", base()}}}));
  });
  const auto opened = opener->wait_opened(1);
  const std::string url = opened.empty() ? "" : opened[0];
  // rfind with position 0 tests for a prefix; the port after it changes from run to run.
  ASSERT_EQ(url.rfind(base() + "/auth/google?from=app&port=", 0), 0u) << url;
  const std::string page = browse(url);
  EXPECT_NE(page.find("<h1>You're signed in</h1>"), std::string::npos) << page;
  // get() alone would block without limit if the login never finished; this wait turns that into a
  // failure.
  ASSERT_TRUE(testing::wait_until([&] { return reply.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(
      reply.get(),
      Json({{"success", true},
            {"user", {{"email", "dev@example.test"}, {"name", "Dev User"}, {"plan", "local"}}}}));
  EXPECT_EQ(app->token->get_token(), kToken);
}

TEST_F(TryTheProgram, QuestionStreamsAnAnswerAboutWhatArrived) {
  sign_in();
  // The conversation has to exist first, since the answer is stored under its id, as a message
  // with the "messageId" sent in the payload.
  auto created = app->conversation_service->create_conversation("interview");
  ASSERT_TRUE(created.ok());
  const std::string cid = (*created)["id"];
  const Json image = {{"name", "Screenshot"}, {"mimeType", "image/png"}, {"base64", kPng}};
  const Json payload = {
      {"conversationId", cid},
      {"messageId", "a-1"},
      {"question", "What is a mutex?"},
      {"chatMode", "interview"},
      {"images", Json::array({image})},
      {"userMessage",
       {{"id", "u-1"}, {"role", "user"}, {"content", "What is a mutex?"}, {"images", {image}}}},
  };
  EXPECT_EQ(call("vantrelo:askLLM", Json::array({payload})), Json({{"success", true}}));

  std::string streamed;
  // Nothing waits here: askLLM returns after the last chunk and the done event have been emitted.
  for (const auto& e : events->named("vantrelo:llmChunk")) streamed += e.payload["text"];
  // The payload names no model, so this is the default one.
  EXPECT_NE(streamed.find("(interview mode, model echo-small)"), std::string::npos) << streamed;
  EXPECT_NE(streamed.find("You asked: What is a mutex?"), std::string::npos) << streamed;
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // "1" would become part of \x97.
  EXPECT_NE(streamed.find("1 picture: \"Screenshot\" (image/png, 1\xC3\x97"
                          "1 pixels)"),
            std::string::npos)
      << streamed;
  const auto done = events->named("vantrelo:llmDone");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload["model"], "echo-small");
  EXPECT_EQ(done[0].payload["text"], streamed);
  const auto stored = load_conversation(*files, cid);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["status"], "complete");
  const Json& answer = (*stored)["messages"].back();
  EXPECT_EQ(answer["id"], "a-1");
  EXPECT_EQ(answer["content"], streamed);
}

TEST_F(TryTheProgram, SpeechIsHeardLiveAndInClips) {
  sign_in();
  EXPECT_EQ(call("vantrelo:sttRealtimeInfo"),
            Json({{"enabled", true}, {"language", "en"}, {"model", "fake-stream"}}));
  ASSERT_EQ(call("vantrelo:sttStreamStart", Json::array({"system"})),
            Json({{"ok", true}, {"sessionId", 1}}));
  // As the overlay sends it: blocks of 1365 samples.
  const std::string audio = testing::pcm16("vvvv.");
  // 2730 bytes are 1365 samples of 16 bits. At the default 16000 Hz a quarter-second frame is 8000
  // bytes, so blocks straddle frame borders and the hearing side has to join them. The last block
  // may be shorter.
  for (std::size_t at = 0; at < audio.size(); at += 2730) {
    call("vantrelo:sttStreamSend",
         Json::array({"system", base64_encode(std::string_view(audio).substr(at, 2730))}));
  }
  // The speech events so far; from inside wait_for, of the events it hands over.
  const auto transcripts_of = [](const std::vector<testing::RecordedEvent>& all) {
    std::vector<Json> out;
    for (const auto& e : all) {
      if (e.event == "vantrelo:sttTranscript") out.push_back(e.payload);
    }
    return out;
  };
  const auto transcripts = [&] { return transcripts_of(events->events()); };
  const auto last_is = [&](const char* type) {
    // `type` is captured by value because it is a parameter of the outer lambda, which has
    // returned by the time the predicate runs.
    return [&, type](const std::vector<testing::RecordedEvent>& all) {
      const auto t = transcripts_of(all);
      return !t.empty() && t.back()["type"] == type;
    };
  };
  ASSERT_TRUE(events->wait_for(last_is("utteranceEnd"))) << dump_compact(Json(transcripts()));
  // Four voiced frames give three interim texts (~) of two, three and four words, then the final
  // sentence (=); the silent fifth frame ends the utterance.
  EXPECT_EQ(
      testing::briefs(transcripts()),
      (std::vector<std::string>{"ready", "start", "~Thanks for", "~Thanks for joining",
                                "~Thanks for joining us", "=Thanks for joining us today.", "end"}));
  for (const Json& t : transcripts()) {
    EXPECT_EQ(t["source"], "system");
    EXPECT_EQ(t["sessionId"], 1);
  }
  // A stop closes the stream; the service's close reaches the page as "closed".
  call("vantrelo:sttStreamStop", Json::array({"system"}));
  EXPECT_TRUE(events->wait_for(last_is("closed"))) << dump_compact(Json(transcripts()));

  // A clip: the same second of voice, transcribed and pushed for an automatic answer.
  EXPECT_EQ(call("vantrelo:transcribeAudio",
                 Json::array({{{"audioDataBase64", base64_encode(testing::f32("vvvv."))},
                               {"mimeType", "audio/pcm-f32"},
                               {"autoReply", true}}})),
            Json({{"engine", "fake"},
                  {"providerId", "fake-clip"},
                  {"success", true},
                  {"text", "Thanks for joining us today."}}));
  const auto pushed = events->named("vantrelo:transcription");
  // One clip with "autoReply" pushes its text exactly once, as a bare string rather than an
  // object.
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].payload, "Thanks for joining us today.");

  // Another token is refused at the socket's upgrade.
  app->token->set_token("not-the-token");
  // Only the program's stored token changed; the back end still expects the old one. The refusal
  // comes back as a reply with "ok" false, not as a dispatch error.
  EXPECT_EQ(call("vantrelo:sttStreamStart", Json::array({"mic"})),
            Json({{"error", "this device is signed out \xE2\x80\x94 sign in again in Setup"},
                  {"ok", false}}));
}

TEST_F(TryTheProgram, UpdateIsFoundDownloadedAndOpened) {
  sign_in();
  const Json check = call("vantrelo:checkUpdate");
  EXPECT_EQ(check["updateAvailable"], true);
  // The running program's own version: this line changes with each release, and the version
  // published in SetUpTestSuite has to stay above it.
  EXPECT_EQ(check["current"], "1.1.10");
  EXPECT_EQ(check["latest"], "1.2.0");
  EXPECT_EQ(check["ext"], "deb");
  EXPECT_EQ(check["url"], base() + "/downloads/vantrelo_1.2.0_amd64.deb");

  const Json download = call("vantrelo:downloadUpdate");
  // ASSERT, because a failed reply may have no "path" to read below.
  ASSERT_EQ(download["ok"], true) << download;
  EXPECT_EQ(download["launched"], true);
  const fs::path path = download["path"].get<std::string>();
  EXPECT_EQ(path.filename(), "vantrelo_1.2.0_amd64.deb");
  EXPECT_EQ(testing::read_file(path), update_);
  // The opener runs on its own: the reply only says it was started.
  EXPECT_EQ(opener->wait_opened(1), std::vector<std::string>{path.string()});
  EXPECT_FALSE(events->named("vantrelo:updateProgress").empty());
  // Removes the whole folder around the download, so it must hold nothing else, and only after the
  // opener has recorded the path.
  fs::remove_all(path.parent_path());
}

}  // namespace
}  // namespace vantrelo
