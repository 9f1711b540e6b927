// The try-it back end: what its speech service hears, and the standalone server's routes over
// real HTTP.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "fake_backend/standalone.hpp"
#include "fake_backend/try_backend.hpp"
#include "fake_backend/voice.hpp"
#include "stt/wav.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using namespace vantrelo;
using namespace vantrelo::testing;

namespace {

// Each sentence takes one second of voice, its word count rounded up. The first has 5 words, so
// successive quarters give 2, 3, 4 and 5; the second has 11, giving 3, 6, 9 and 11. The last word
// makes the transcript final, while "end" waits for a pause or for finish().
TEST(SpeechHearing, SentencesFromVoicedSeconds) {
  struct Case {
    const char* what;
    std::string voice;
    // Whether finish() is called after the audio. It closes speech that is still open with a final
    // transcript and "end", and adds nothing after silence alone.
    bool finish;
    std::vector<std::string> heard;
  };
  // In "v..v" the pause makes the cut-short words final, and the later voice moves on to the
  // second sentence instead of resuming the first.
  const Case cases[] = {
      {"a second of voice, then a pause",
       "vvvv.",
       false,
       {"start", "~Thanks for", "~Thanks for joining", "~Thanks for joining us",
        "=Thanks for joining us today.", "end"}},
      {"half a second cut short by the end of the audio",
       "vv",
       true,
       {"start", "~Thanks for", "~Thanks for joining", "=Thanks for joining", "end"}},
      {"two seconds give the next sentence too",
       "vvvvvvvv.",
       false,
       {"start", "~Thanks for", "~Thanks for joining", "~Thanks for joining us",
        "=Thanks for joining us today.", "~Could you walk", "~Could you walk me through a",
        "~Could you walk me through a project you are",
        "=Could you walk me through a project you are proud of?", "end"}},
      {"silence gives empty interim transcripts and ends nothing", "..", true, {"~", "~"}},
      {"a pause ends the utterance once; speech after it starts a new one",
       "v..v",
       true,
       {"start", "~Thanks for", "=Thanks for", "end", "~", "start", "~Could you walk",
        "=Could you walk", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string pcm = pcm16(c.voice);
    SpeechHearing whole;
    std::vector<Json> got = whole.hear(pcm);
    if (c.finish) {
      for (Json& m : whole.finish()) got.push_back(std::move(m));
    }
    EXPECT_EQ(briefs(got), c.heard);
    // The same bytes in pieces that split samples and frames hear the same.
    SpeechHearing pieces;
    std::vector<Json> got_pieces;
    // 2731 is odd, so some pieces end inside a sample and state must carry over between calls. For
    // 40000 bytes ("vvvv.") the last piece is 1766 bytes, which substr clamps by itself.
    for (std::size_t at = 0; at < pcm.size(); at += 2731) {
      for (Json& m : pieces.hear(std::string_view(pcm).substr(at, 2731))) {
        got_pieces.push_back(std::move(m));
      }
    }
    if (c.finish) {
      for (Json& m : pieces.finish()) got_pieces.push_back(std::move(m));
    }
    // Compares whole messages, not their short forms, so fields that brief() leaves out must match
    // too.
    EXPECT_EQ(got_pieces, got);
  }
}

// The text must start at the first sentence and take the sentences in turn. One may stop early,
// but only after a whole word; the next then starts from its own first word, as "us Could" shows
// in the third case.
TEST(SpeechHearing, HeardInOrderTakesSentencesCutShortButNothingElse) {
  const struct {
    const char* text;
    bool heard;
  } cases[] = {
      {"Thanks for joining us today.", true},
      {"Thanks for joining us today. Could you walk", true},
      {"Thanks for joining us Could you walk me through a project you are proud of? What was",
       true},
      {"Thanks", true},
      {"", false},
      {"Could you walk", false},                           // not from the start
      {"Thanks Thanks for joining us today.", false},      // said twice
      {"Thanks for joining us today. Thanks for", false},  // the first sentence again
      {"Thanks for joinin", false},                        // a word cut
      {"Thanks  Could", false},                            // two spaces
      {"Thanks for joining us today.x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(heard_in_order(c.text), c.heard) << c.text;
}

TEST(SpeechHearing, ClipsInWavFiles) {
  // WAV files as the program packs clips.
  const auto voiced = encode_wav_pcm16(f32("vvvvvv"), 16000);
  const auto quiet = encode_wav_pcm16(f32("...."), 16000);
  // The cases below dereference both results, so a failed encoding has to stop the test here.
  ASSERT_TRUE(voiced.ok() && quiet.ok());
  struct Case {
    const char* what;
    std::string wav;
    bool ok;
    std::string text;
  };
  // Six voiced quarters give the first sentence and 6 words of the second (5.5 rounded up). A
  // plain PCM header is 12 bytes of RIFF and 24 of fmt, so 36 bytes end where the data chunk would
  // begin.
  const Case cases[] = {
      {"a second and a half of voice", *voiced, true,
       "Thanks for joining us today. Could you walk me through a"},
      {"silence", *quiet, true, ""},
      {"not a WAV file", "RIFF....WAVX", false, "The audio is not a 16-bit PCM WAV file"},
      {"no data chunk", voiced->substr(0, 36), false, "The audio is not a 16-bit PCM WAV file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HeardClip heard = hear_wav(c.wav);
    EXPECT_EQ(heard.ok, c.ok);
    EXPECT_EQ(heard.text, c.text);
  }
}

// One response. The status stays 0 when no HTTP answer arrived, so a failed transfer fails the
// status checks.
struct Fetched {
  long status = 0;
  std::string body;
  std::string location;
};

// Sends one blocking request on a handle of its own, so no connection or header carries over
// between calls. The body goes out only with POST. Redirects are not followed: a 302 is reported
// as such, with its target in location.
Fetched fetch(const std::string& method, const std::string& url, const std::string& token = "",
              const std::string& body = "") {
  Fetched f;
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  if (!token.empty())
    headers = curl_slist_append(headers, ("authorization: Bearer " + token).c_str());
  headers = curl_slist_append(headers, "content-type: application/json");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  // The unary plus turns the lambda into the plain function pointer a variadic C function needs.
  // The body may arrive in several pieces; returning fewer than n bytes would abort the transfer.
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* ud) -> size_t {
        static_cast<std::string*>(ud)->append(p, n);
        return n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
  curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  char* location = nullptr;
  // curl owns this string and frees it with the handle, so it is copied before the cleanup.
  // Without a redirect it stays null.
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
  if (location) f.location = location;
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return f;
}

Json body_json(const Fetched& f) { return parse_json(f.body).value_or(Json("<not JSON>")); }

// One server and its update file serve all tests of the suite, so a sign-in outlives the test that
// made it and no test may count on a fresh server.
class StandaloneRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    update_ = "update build \x01\x02\xff bytes";
    write_file(*dir_ / "vantrelo_1.2.0_amd64.deb", update_);
    // Port 0 lets the system pick a free port, which base_url() then reflects. The update file is
    // written first because the server gets its path at start.
    backend_ = new StandaloneBackend({"--port", "0", "--token", "tok-9", "--update-file",
                                      (*dir_ / "vantrelo_1.2.0_amd64.deb").string(),
                                      "--update-version", "1.2.0"});
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(backend_->stop(), 0) << "SIGTERM ends the server cleanly";
    delete backend_;
    delete dir_;
  }
  void SetUp() override { ASSERT_FALSE(url().empty()) << backend_->error(); }
  static std::string url(const std::string& path = "") { return backend_->base_url() + path; }

  static inline TempDir* dir_ = nullptr;
  static inline StandaloneBackend* backend_ = nullptr;
  static inline std::string update_;
};

TEST_F(StandaloneRoutes, AuthorisedRoutesWantTheToken) {
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/v1/me"},
      {"GET", "/v1/models"},
      {"POST", "/v1/models/probe"},
      {"POST", "/v1/ask"},
      {"GET", "/v1/stt/realtime"},
      {"POST", "/v1/transcribe"},
      {"POST", "/v1/fetch-url"},
      {"POST", "/v1/tidy"},
      {"POST", "/v1/summarize"},
      {"POST", "/v1/resume/parse"},
      {"POST", "/v1/resume/enhance"},
  };
  for (const auto& [method, path] : routes) {
    // No token and a wrong one: "dev-token" is what a server started without --token accepts, as
    // the last test shows, so here it must be refused. The 11 routes make 22 requests.
    for (const char* token : {"", "dev-token"}) {
      SCOPED_TRACE(std::string(method) + " " + path + " with '" + token + "'");
      Fetched f = fetch(method, url(path), token, "{}");
      EXPECT_EQ(f.status, 401);
      EXPECT_EQ(body_json(f), Json({{"error", "Invalid or expired token"}}));
    }
  }
  // With the token a route answers (here: what a bad body gets).
  EXPECT_EQ(fetch("POST", url("/v1/tidy"), "tok-9", "[1]").status, 400);
}

TEST_F(StandaloneRoutes, PublicRoutes) {
  struct Case {
    std::string method, path, body;
    long status;
    Json reply;  // null: not JSON, not checked
  };
  // Login trims the spaces around the e-mail and hands out the token set with --token. An empty
  // password and a body that is not JSON get the same 400.
  const Case cases[] = {
      {"GET", "/health", "", 200, {{"ok", true}}},
      {"GET", "/v1/registration", "", 200, {{"google", true}}},
      {"POST",
       "/v1/login",
       R"({"email":" ann@example.test ","password":"pw"})",
       200,
       {{"email", "ann@example.test"},
        {"name", "Dev User"},
        {"plan", "local"},
        {"token", "tok-9"}}},
      {"POST",
       "/v1/login",
       R"({"email":"ann@example.test","password":""})",
       400,
       {{"error", "E-mail and password are required"}}},
      {"POST", "/v1/login", "not json", 400, {{"error", "E-mail and password are required"}}},
      {"POST", "/v1/password/forgot", R"({"email":"ann@example.test"})", 200, {{"ok", true}}},
      {"POST", "/v1/password/forgot", "{}", 400, {{"error", "Enter your e-mail address"}}},
      {"POST",
       "/v1/auth/google/redeem",
       R"({"client":"app","code":"made-up"})",
       400,
       {{"error", "This sign-in code is not valid or was used already"}}},
      {"GET", "/register", "", 200, nullptr},
      {"GET", "/topup", "", 200, nullptr},
      {"GET", "/v1/nowhere", "", 404, {{"error", "not found"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Fetched f = fetch(c.method, url(c.path), "", c.body);
    EXPECT_EQ(f.status, c.status);
    if (!c.reply.is_null()) {
      EXPECT_EQ(body_json(f), c.reply);
    }
  }
}

TEST_F(StandaloneRoutes, GoogleBrowserPageSendsTheBrowserBackWithAOneTimeCode) {
  // 0 and 65536 lie just outside the valid ports 1 to 65535, "12x" has a letter after its digits,
  // and the last query has no nonce.
  for (const char* bad : {"port=0&nonce=n", "port=65536&nonce=n", "port=12x&nonce=n", "port=80"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(fetch("GET", url("/auth/google?from=app&") + bad).status, 400);
  }
  // %2B is an encoded plus sign; the nonce must come back encoded, as a bare + in a query is
  // commonly read as a space. Nothing has to listen on port 43210, because fetch does not follow
  // the redirect.
  Fetched page = fetch("GET", url("/auth/google?from=app&port=43210&nonce=ab%2Bc"));
  EXPECT_EQ(page.status, 302);
  const std::string prefix = "http://127.0.0.1:43210/?nonce=ab%2Bc&code=";
  // rfind from position 0 tests for a prefix. The failure is fatal because substr below throws
  // when the address is shorter than the prefix.
  ASSERT_EQ(page.location.rfind(prefix, 0), 0u) << page.location;
  const std::string code = page.location.substr(prefix.size());
  ASSERT_FALSE(code.empty());

  const std::string redeem = dump_compact(Json{{"client", "app"}, {"code", code}});
  Fetched first = fetch("POST", url("/v1/auth/google/redeem"), "", redeem);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(body_json(first)["token"], "tok-9");
  // Once only.
  EXPECT_EQ(fetch("POST", url("/v1/auth/google/redeem"), "", redeem).status, 400);
  // The account is the one that signed in.
  EXPECT_EQ(body_json(fetch("GET", url("/v1/me"), "tok-9"))["email"], body_json(first)["email"]);
}

TEST_F(StandaloneRoutes, ManifestPublishesTheUpdateFileWithItsChecksum) {
  Fetched manifest = fetch("GET", url("/downloads/latest.json"));
  ASSERT_EQ(manifest.status, 200);
  const Json m = body_json(manifest);
  EXPECT_EQ(m["version"], "1.2.0");
  ASSERT_EQ(m["artifacts"].size(), 1u);
  const Json& a = m["artifacts"][0];
  EXPECT_EQ(a["os"], "linux");
  EXPECT_EQ(a["arch"], "x64");
  EXPECT_EQ(a["ext"], "deb");
  EXPECT_EQ(a["file"], "vantrelo_1.2.0_amd64.deb");
  EXPECT_EQ(a["version"], "1.2.0");
  EXPECT_EQ(a["url"], url("/downloads/vantrelo_1.2.0_amd64.deb"));
  Fetched file = fetch("GET", a["url"].get<std::string>());
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, update_);
  EXPECT_EQ(a["sha256"].get<std::string>().size(), 64u);
}

TEST(StandaloneProgram, ArgumentsAndDefaults) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 goes with unusable arguments and the usage text, status 1 with a well-formed command
  // line whose update file cannot be read.
  const Case cases[] = {
      {{"--port", "http"}, 2, "usage:"},
      {{"--port", "70000"}, 2, "usage:"},
      {{"--token", ""}, 2, "usage:"},
      {{"--port"}, 2, "usage:"},
      {{"--verbose"}, 2, "usage:"},
      {{"--update-file", "/nonexistent/vantrelo.deb"}, 1, "update file: cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ProgramRun run = run_fake_backend(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
  // Without an update file the manifest publishes the running version and no build.
  StandaloneBackend plain;
  ASSERT_FALSE(plain.base_url().empty()) << plain.error();
  EXPECT_EQ(body_json(fetch("GET", plain.base_url() + "/downloads/latest.json")),
            Json({{"artifacts", Json::array()}, {"notes", ""}, {"version", "1.1.10"}}));
  EXPECT_EQ(fetch("GET", plain.base_url() + "/v1/me", "dev-token").status, 200);
}

}  // namespace
