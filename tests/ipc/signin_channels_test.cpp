// The sign-in and account channels and Google sign-in through the dispatcher, with real stores
// in a temp dir, a fake back end on 127.0.0.1, and a stand-in "xdg-open" on PATH that records
// the URL the browser would get; the test then plays the browser against the loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "api/http.hpp"
#include "app/app_state.hpp"
#include "config/config_store.hpp"
#include "google/google_signin.hpp"
#include "ipc/channel_table.hpp"
#include "ipc/dispatch.hpp"
#include "secret/storage_key.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_backend.hpp"
#include "support/files.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "token/token_store.hpp"

namespace vantrelo {

void add_signin_channels(ChannelTable& table);

namespace {

namespace fs = std::filesystem;
using testing::FakeBackend;
using testing::Reply;

// Expected from "vantrelo:me" once signing out has removed the address and the token.
const std::string kNotConfigured =
    "Server not configured \xE2\x80\x94 open Setup and enter the server URL and token.";

// One HTTP exchange with the loopback listener, as a browser would do it: sends `request`
// (nothing at all when empty, then waits) and reads the answer until the listener closes.
std::string browser_request(std::uint16_t port, const std::string& request) {
  // A plain socket rather than an HTTP client, so a test can send broken requests and compare the
  // raw bytes of the answer.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // No HTTP answer reads like this, so a test can tell a closed port from an empty answer.
    return "<connect failed>";
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error. Without it SIGPIPE would end
  // the whole test program.
  if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // An answer can arrive in several pieces, so this reads on until the other side closes (0) or an
  // error comes (-1). It relies on the listener closing the connection after its answer.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

// The empty line at the end closes the headers, which tells the listener that the request is
// complete.
std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// The body starts 4 bytes after the start of the blank line. An answer without one gives an empty
// body, so a search for page text fails instead of finding it in a header.
std::string page_body(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

class SigninChannels : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_http_library().ok());
    // The key and its provider are set through free functions and so outlive the fixture. They are
    // reset before use, and again in TearDown, so that no test works with another one's key.
    reset_storage_key_for_tests();
    // A fixed key lets a second token store on the same directory read what the first one wrote,
    // as LoginTable does.
    set_storage_key_provider([] { return std::optional<std::string>(std::string(32, 'k')); });
    // The browser opener: records its argument (in dir/opened) instead of starting a browser.
    opener_.emplace(dir.path());

    // Both stores live in dir/config, where the tests also look for the token file and open a
    // second token store.
    config = load_config_store(dir / "config");
    token = new_token_store(dir / "config");
    app = std::make_shared<AppState>();
    app->config = config;
    app->token = token;
    // Built on the same config and token objects the tests change, so a new address or token
    // counts from the next request on.
    auto api = build_api_client(config, token);
    ASSERT_TRUE(api.ok());
    app->api = *api;
    add_signin_channels(table);
    // Window operations (bringing the setup window back after a Google sign-in) are queued
    // for the GUI loop; they run on the stand-in and find no window system set up.
    gui_.emplace();
    ::testing::internal::CaptureStderr();
  }
  // Ends the capture of stderr that SetUp began, so each test's log is searched on its own. On a
  // leak the whole log is printed.
  void TearDown() override {
    std::string err = ::testing::internal::GetCapturedStderr();
    // No token ever reaches the log.
    for (const char* secret : {"tok-secret", "g-token", "pasted-tok"}) {
      // The search knows just these three texts. A test that brings in a new token has to add it
      // to the list to have it covered.
      EXPECT_EQ(err.find(secret), std::string::npos) << err;
    }
    opener_.reset();
    gui_.reset();
    // An empty function takes the fixed key's provider out again.
    set_storage_key_provider({});
    reset_storage_key_for_tests();
  }

  // A null payload means a call with no argument at all: call("vantrelo:me") sends an empty list,
  // not a list holding null. The window name "setup" matters to the test that expects an event
  // addressed to the calling window.
  Json call(const std::string& channel, Json payload = nullptr) {
    Json args = payload.is_null() ? Json::array() : Json::array({payload});
    auto r = dispatch_channel(table, app.get(), "setup", channel, std::move(args));
    EXPECT_TRUE(r.ok()) << channel << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : Json();
  }
  // Fills the stores directly, without a channel, so that a test can see whether a failed sign-in
  // leaves an older one as it was.
  void sign_in_state(const std::string& server, const std::string& tok) {
    set_config_value(*config, "serverUrl", server);
    token->set_token(tok);
  }
  // A missing key gives the text "<absent>", which keeps a removed setting apart from one stored
  // as null or empty.
  Json stored(std::string_view key) {
    Json snap = config_snapshot(*config);
    auto it = snap.find(std::string(key));
    return it == snap.end() ? Json("<absent>") : *it;
  }

  // Starts "vantrelo:loginGoogle" on a thread and waits for the opener to get its URL; gives
  // the loopback port and the nonce.
  struct GoogleRun {
    // The future comes from std::async, so destroying it waits for the call. A test that stops
    // early therefore still sits out the running sign-in.
    std::future<Json> reply;
    // Stays 0 when the URL could not be read. The tests check for that before they connect.
    std::uint16_t port = 0;
    std::string nonce;
    std::string url;
  };
  // The opener adds one line to dir/opened for each URL, and nth_open says which line belongs to
  // this run. A test that starts several sign-ins either counts up (1, 2, 3) or removes the file
  // in between.
  GoogleRun start_google(std::size_t nth_open = 1) {
    GoogleRun run;
    // The async policy forces a thread. A deferred call would start only at get(), and the wait
    // below would look for a URL that never comes.
    run.reply = std::async(std::launch::async, [this] {
      return call("vantrelo:loginGoogle", {{"serverUrl", backend.base_url() + "/"}});
    });
    testing::wait_until(
        [&] {
          std::string opened = testing::read_file(dir / "opened");
          // Counting line ends, not lines, means that a URL still being written is not picked up
          // half finished.
          if (std::size_t(std::count(opened.begin(), opened.end(), '\n')) < nth_open) return false;
          std::istringstream in(opened);
          // Each getline overwrites the one before, so the last one leaves line nth_open in
          // run.url.
          for (std::size_t k = 0; k < nth_open; ++k) std::getline(in, run.url);
          return true;
        },
        std::chrono::milliseconds(50));
    const std::string prefix = backend.base_url() + "/auth/google?from=app&port=";
    // rfind from position 0 can only match at the start, so this asks whether the URL begins with
    // the prefix. The address was sent with a slash at its end, so the check also shows that the
    // slash was dropped. ASSERT cannot be used here, as it needs a function that returns nothing.
    EXPECT_EQ(run.url.rfind(prefix, 0), 0u) << run.url;
    std::size_t amp = run.url.find("&nonce=");
    // Parses only a URL of the expected shape. For any other one, substr or stoi could throw.
    if (run.url.rfind(prefix, 0) == 0 && amp != std::string::npos) {
      // The port is the text between the prefix and "&nonce=": with "40123&nonce=ab" after the
      // prefix, stoi gets "40123".
      run.port =
          static_cast<std::uint16_t>(std::stoi(run.url.substr(prefix.size(), amp - prefix.size())));
      // 7 is the length of "&nonce=". The nonce runs to the end of the URL.
      run.nonce = run.url.substr(amp + 7);
    }
    EXPECT_EQ(run.nonce.size(), 32u);
    EXPECT_EQ(run.nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    return run;
  }

  // Members are destroyed from the last to the first, so the directory goes only after the stores
  // and the opener that use it.
  testing::TempDir dir;
  FakeBackend backend;
  std::shared_ptr<ConfigStore> config;
  std::shared_ptr<TokenStore> token;
  std::shared_ptr<AppState> app;
  ChannelTable table;
  // Optional, so that SetUp can build it when the directory is ready, a test can swap in another
  // one, and TearDown can end it early.
  std::optional<testing::RecordingOpener> opener_;
  std::optional<testing::GuiLoopStandIn> gui_;
};

TEST_F(SigninChannels, LoginTable) {
  struct Case {
    const char* name;
    std::string server;  // as typed
    Reply reply;
    Json expected;
    // Whether the reply must replace the stored address and token. If not, the old ones must
    // survive.
    bool stores;
  };
  const std::string base = backend.base_url();
  const std::string no_token = "The server did not issue a token";
  const std::string unusable =
      "The server issued a token that cannot be used (it holds control characters or is longer "
      "than 16 KB)";
  // The user in the expected reply is the server's reply without its token. The address keeps its
  // path but loses the last slash, so base + "/api/" is stored as base + "/api". The lone
  // surrogate becomes U+FFFD, written here as EF BF BD. The long token has 10 + 16384 characters
  // and so is over the limit.
  const Case cases[] = {
      {"path and trailing slash",
       base + "/api/",
       Reply::json(200, {{"token", "tok-secret"}, {"email", "a@b.c"}}),
       {{"success", true}, {"user", {{"email", "a@b.c"}}}},
       true},
      {"only a token",
       base + "/api",
       Reply::json(200, {{"token", "tok-secret"}}),
       {{"success", true}, {"user", Json::object()}},
       true},
      {"no token",
       base + "/api",
       Reply::json(200, {{"email", "a@b.c"}}),
       {{"success", false}, {"error", no_token}},
       false},
      {"empty token",
       base + "/api",
       Reply::json(200, {{"token", ""}}),
       {{"success", false}, {"error", no_token}},
       false},
      // One lone surrogate escape made the whole reply unreadable: "no token".
      {"a name with a lone surrogate",
       base + "/api",
       Reply::text(200, R"({"name":"Ann \ud800","token":"tok-secret"})", "application/json"),
       {{"success", true}, {"user", {{"name", "Ann \xEF\xBF\xBD"}}}},
       true},
      {"not JSON",
       base + "/api",
       Reply::text(200, "<html>hello</html>"),
       {{"success", false}, {"error", no_token}},
       false},
      // Stored, these looked signed in while every request failed.
      {"token with CR LF",
       base + "/api",
       Reply::json(200, {{"token", "tok-secret\r\nx: 1"}}),
       {{"success", false}, {"error", unusable}},
       false},
      {"token longer than 16 KB",
       base + "/api",
       Reply::json(200, {{"token", "tok-secret" + std::string(16 * 1024, 'a')}}),
       {{"success", false}, {"error", unusable}},
       false},
      {"refused with a reason",
       base + "/api",
       Reply::json(401, {{"error", "Wrong password"}}),
       {{"success", false}, {"error", "Wrong password"}},
       false},
      {"refused without one",
       base + "/api",
       Reply::text(502, "bad gateway"),
       {{"success", false}, {"error", "HTTP 502"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts signed in somewhere else, so both a change and the lack of one can be seen.
    sign_in_state("http://127.0.0.1:1/old", "old-token");
    backend.on("POST", "/api/v1/login", c.reply);
    // The back end keeps the requests of earlier cases, so the new one is found by counting from
    // here.
    std::size_t before = backend.requests_to("/api/v1/login").size();
    // The quotes in the password show that it survives being written as JSON: the request read
    // back below must hold the same text.
    Json reply = call("vantrelo:login",
                      {{"serverUrl", c.server}, {"email", "a@b.c"}, {"password", "pw \"x\""}});
    EXPECT_EQ(reply, c.expected);
    // The page never gets the token, not even when the sign-in works.
    EXPECT_EQ(dump_compact(reply).find("tok-secret"), std::string::npos);
    auto reqs = backend.requests_to("/api/v1/login");
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().json(), (Json{{"email", "a@b.c"}, {"password", "pw \"x\""}}));
    // A token is stored at this moment, but it belongs to the old server and must not go to the
    // address just typed.
    EXPECT_FALSE(reqs.back().has_header("authorization"));
    if (c.stores) {
      EXPECT_EQ(stored("serverUrl"), base + "/api");
      // Signing in sets this to false, and signing out sets it back to true.
      EXPECT_EQ(stored("serverUrlUnlocked"), false);
      EXPECT_EQ(token->get_token(), "tok-secret");
      // A new store has nothing in memory yet, so it finds the token only if the login wrote it to
      // disk.
      EXPECT_EQ(new_token_store(dir / "config")->get_token(), "tok-secret");
    } else {
      EXPECT_EQ(stored("serverUrl"), "http://127.0.0.1:1/old");
      EXPECT_EQ(token->get_token(), "old-token");
    }
  }
}

TEST_F(SigninChannels, LoginRefusedBeforeAnyRequest) {
  struct Case {
    std::string server;
    std::string error;
  };
  const Case cases[] = {
      {"", "Invalid server URL"},
      {"ftp://127.0.0.1/", "The server URL must start with http:// or https://"},
      {"http://user:pw@127.0.0.1/", "The server URL must not contain credentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    Json reply = call("vantrelo:login", {{"serverUrl", c.server}, {"email", "e"}});
    EXPECT_EQ(reply, (Json{{"success", false}, {"error", c.error}}));
  }
  // Nobody listens on port 1.
  EXPECT_EQ(call("vantrelo:login", {{"serverUrl", "http://127.0.0.1:1"}}),
            (Json{{"success", false}, {"error", "Could not reach the server"}}));
  // Shows that the three refused addresses led to no request. The attempt on port 1 goes elsewhere
  // and would not be counted here.
  EXPECT_EQ(backend.request_count(), 0u);
}

TEST_F(SigninChannels, SaveTokenSignOutAndMe) {
  const std::string base = backend.base_url();
  // White space around a pasted token is cut off, and so is the slash at the end of the address.
  EXPECT_EQ(call("vantrelo:saveToken", {{"serverUrl", base + "/"}, {"token", " \n pasted-tok \t"}}),
            (Json{{"success", true}}));
  EXPECT_EQ(token->get_token(), "pasted-tok");
  EXPECT_EQ(stored("serverUrl"), base);
  EXPECT_EQ(stored("serverUrlUnlocked"), false);

  // The pairs below must all have one type. A string literal makes their second member a const
  // char*, so this text has to be one as well.
  const char* bad_token = kBadTokenText.data();  // a literal, so NUL-terminated
  // A token of nothing but white space is empty once trimmed. The "a\x7f" "b" literal is split
  // because b is a hex digit and would become part of the escape. The token with a zero byte gives
  // its length, 3, since the string would otherwise end at that byte. 16 * 1024 + 1 is one
  // character over the limit.
  for (const auto& [payload, error] :
       {std::pair{Json{{"serverUrl", base}, {"token", " \n "}}, "Paste your access token."},
        std::pair{Json{{"serverUrl", base}}, "Paste your access token."},
        std::pair{Json{{"serverUrl", "nope"}, {"token", "t"}}, "Invalid server URL"},
        std::pair{Json("not an object"), "Invalid server URL"},
        // Control characters inside the token would break the header it travels in: refused
        // now, with the text the request would give, instead of stored and failing later.
        std::pair{Json{{"serverUrl", base}, {"token", "abc\r\nx-injected: 1"}}, bad_token},
        std::pair{Json{{"serverUrl", base}, {"token", "a\nb"}}, bad_token},
        std::pair{Json{{"serverUrl", base}, {"token", "a\tb"}}, bad_token},
        std::pair{Json{{"serverUrl", base},
                       {"token",
                        "a\x7f"
                        "b"}},
                  bad_token},
        std::pair{Json{{"serverUrl", base}, {"token", std::string("a\0b", 3)}}, bad_token},
        std::pair{Json{{"serverUrl", base}, {"token", std::string(16 * 1024 + 1, 'a')}},
                  bad_token}}) {
    EXPECT_EQ(call("vantrelo:saveToken", payload), (Json{{"success", false}, {"error", error}}));
    // The token saved at the start of the test has to survive each refusal.
    EXPECT_EQ(token->get_token(), "pasted-tok");  // nothing changed
  }

  backend.on("GET", "/v1/me", Reply::json(200, {{"email", "me@x"}, {"plan", "pro"}}));
  EXPECT_EQ(call("vantrelo:me"),
            (Json{{"success", true}, {"user", {{"email", "me@x"}, {"plan", "pro"}}}}));
  EXPECT_EQ(backend.requests_to("/v1/me").back().header("authorization"), "Bearer pasted-tok");
  backend.on("GET", "/v1/me", Reply::text(200, "not json"));
  // A 200 with an unreadable body still counts as success and gives an empty user, while a refusal
  // passes on the server's own error text.
  EXPECT_EQ(call("vantrelo:me"), (Json{{"success", true}, {"user", Json::object()}}));
  backend.on("GET", "/v1/me", Reply::json(403, {{"error", "Token expired"}}));
  EXPECT_EQ(call("vantrelo:me"), (Json{{"success", false}, {"error", "Token expired"}}));

  EXPECT_EQ(call("vantrelo:signOut"), (Json{{"success", true}}));
  EXPECT_EQ(token->get_token(), "");
  // Signing out removes the file as well, so the token cannot come back with the next start.
  EXPECT_FALSE(fs::exists(dir / "config" / "vantrelo-token.enc"));
  EXPECT_EQ(stored("serverUrl"), "<absent>");
  EXPECT_EQ(stored("serverUrlUnlocked"), true);
  // Taken just before the call, to show that without a token it is answered with no request at
  // all.
  std::size_t before = backend.request_count();
  EXPECT_EQ(call("vantrelo:me"), (Json{{"success", false}, {"error", kNotConfigured}}));
  EXPECT_EQ(backend.request_count(), before);
  // Signing out again, with nothing stored, still answers and unlocks.
  EXPECT_EQ(call("vantrelo:signOut"), (Json{{"success", true}}));
  EXPECT_EQ(stored("serverUrlUnlocked"), true);
}

TEST_F(SigninChannels, ForgotPassword) {
  const std::string base = backend.base_url();
  backend.on("POST", "/v1/password/forgot", Reply::json(200, {{"sent", "maybe"}}));
  // Both slashes at the end are dropped, or the request would not arrive at the path set up above.
  // The server's own reply is not passed on: the page hears only of success.
  EXPECT_EQ(call("vantrelo:forgotPassword", {{"serverUrl", base + "//"}, {"email", "a@b.c"}}),
            (Json{{"success", true}}));
  auto reqs = backend.requests_to("/v1/password/forgot");
  ASSERT_EQ(reqs.size(), 1u);
  // The address only says where to send the request and is not part of its body.
  EXPECT_EQ(reqs[0].json(), (Json{{"email", "a@b.c"}}));
  EXPECT_FALSE(reqs[0].has_header("authorization"));

  backend.on("POST", "/v1/password/forgot", Reply::json(429, {{"error", "Slow down"}}));
  EXPECT_EQ(call("vantrelo:forgotPassword", {{"serverUrl", base}, {"email", "a@b.c"}}),
            (Json{{"success", false}, {"error", "Slow down"}}));

  struct Case {
    Json payload;
    std::string error;
  };
  // "///" is empty once its slashes are dropped, so it gets the same answer as an address that was
  // not given.
  const Case refused[] = {
      {{{"serverUrl", "///"}}, "Server URL is required"},
      {{{"email", "a@b.c"}}, "Server URL is required"},
      {{{"serverUrl", "file:///etc/passwd"}}, "The server URL must start with http:// or https://"},
      {{{"serverUrl", "ftp://127.0.0.1/"}}, "The server URL must start with http:// or https://"},
  };
  std::size_t before = backend.request_count();
  for (const Case& c : refused) {
    SCOPED_TRACE(dump_compact(c.payload));
    EXPECT_EQ(call("vantrelo:forgotPassword", c.payload),
              (Json{{"success", false}, {"error", c.error}}));
  }
  EXPECT_EQ(backend.request_count(), before);
}

TEST_F(SigninChannels, GoogleAvailable) {
  struct Case {
    const char* name;
    Reply reply;
    bool available;
  };
  // Only the JSON value true counts as yes: the text "true" and the number 1 do not. The status
  // plays no part, so a 404 that says true is a yes and a 500 that says false is a no.
  const Case cases[] = {
      {"500 with google false", Reply::json(500, {{"google", false}}), false},
      {"404 with google true", Reply::json(404, {{"google", true}}), true},
      {"the string true", Reply::json(200, {{"google", "true"}}), false},
      {"the number 1", Reply::json(200, {{"google", 1}}), false},
      {"no member", Reply::json(200, Json::object()), false},
      {"not JSON", Reply::text(200, "google: true"), false},
      {"a lone surrogate elsewhere",
       Reply::text(200, R"({"google":true,"note":"\ud800"})", "application/json"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend.on("GET", "/v1/registration", c.reply);
    EXPECT_EQ(call("vantrelo:googleAvailable", {{"serverUrl", backend.base_url() + "/"}}),
              (Json{{"available", c.available}}));
  }
  // The null sits inside the payload object here, so call() still sends an argument.
  for (const auto& json_server : {Json(""), Json("file:///etc"), Json(5), Json(nullptr)}) {
    EXPECT_EQ(call("vantrelo:googleAvailable", {{"serverUrl", json_server}}),
              (Json{{"available", false}}));
  }
  EXPECT_EQ(call("vantrelo:googleAvailable", {{"serverUrl", "http://127.0.0.1:1"}}),
            (Json{{"available", false}}));
  // One request for each case in the table. The four unusable addresses sent none, and the one on
  // port 1 went elsewhere.
  EXPECT_EQ(backend.requests_to("/v1/registration").size(), std::size(cases));
}

// The availability probe is bounded: a reply far larger than any answer to it counts as no,
// and a server that never answers is given up on.
TEST_F(SigninChannels, GoogleAvailableIsBounded) {
  // The reply says true in just over 1 MB (1 << 20 is 1,048,576 characters of padding), so a "no"
  // can only come from its size.
  Json big{{"google", true}, {"padding", std::string(1 << 20, 'x')}};
  backend.on("GET", "/v1/registration", Reply::json(200, big));
  EXPECT_EQ(call("vantrelo:googleAvailable", {{"serverUrl", backend.base_url()}}),
            (Json{{"available", false}}));

  backend.on("GET", "/v1/registration", Reply::never());
  // Shared with the detached thread, which may still be running when this body ends. A promise on
  // the stack would be gone by the time it is set.
  auto reply = std::make_shared<std::promise<Json>>();
  auto answered = reply->get_future();
  // Detached, so a probe that never ends fails this test instead of hanging the program.
  std::thread([this, reply] {
    reply->set_value(call("vantrelo:googleAvailable", {{"serverUrl", backend.base_url()}}));
  }).detach();
  // A generous outer bound for a slow machine, not the probe's own limit.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(answered.get(), (Json{{"available", false}}));
}

TEST_F(SigninChannels, CheckServer) {
  // This channel takes no payload; it asks the address in the settings.
  set_config_value(*config, "serverUrl", backend.base_url());
  backend.on("GET", "/health", Reply::empty(204));
  EXPECT_EQ(call("vantrelo:checkServer"), (Json{{"ok", true}}));
  // The health check carries no token.
  EXPECT_FALSE(backend.requests_to("/health").back().has_header("authorization"));
  backend.on("GET", "/health", Reply::json(503, {{"error", "down"}}));
  EXPECT_EQ(call("vantrelo:checkServer"), (Json{{"ok", false}}));
  set_config_value(*config, "serverUrl", "http://127.0.0.1:1");
  EXPECT_EQ(call("vantrelo:checkServer"), (Json{{"ok", false}}));

  // The body is not read: a reply that streams on is answered by its status alone, and the
  // connection is closed at once (before, the check read it until its 8-second limit).
  set_config_value(*config, "serverUrl", backend.base_url());
  // Sends 64 KB and then holds the connection open, so a check that waited for the end of the body
  // would not finish by itself.
  backend.on("GET", "/health",
             Reply::stream(200, "text/plain").write(std::string(64 * 1024, 'x')).hold());
  // Requests are counted from 0, so the number seen so far is also the index of the next one,
  // which wait_client_gone needs.
  const std::size_t asked = backend.request_count();
  // Runs on a thread of its own, so that this one can watch the connection while the call is still
  // under way.
  auto checked = std::async(std::launch::async, [&] { return call("vantrelo:checkServer"); });
  ASSERT_TRUE(backend.wait_for_requests(asked + 1));
  // Half the request limit: a connection closed only because the limit ran out would come too late
  // to pass.
  EXPECT_TRUE(backend.wait_client_gone(asked, kShortRequestTimeout / 2));
  EXPECT_EQ(checked.get(), (Json{{"ok", true}}));

  // A server that would answer only after 9 s: the 8-second limit answers first.
  backend.on("GET", "/health", Reply::never());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("vantrelo:checkServer"), (Json{{"ok", false}}));
  // Far above the limit itself, so a busy machine does not fail the test, yet low enough to notice
  // a wait without end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(SigninChannels, GoogleSignInThroughTheBrowser) {
  // Set up before the sign-in starts, since the code is redeemed as soon as the browser delivers
  // it.
  backend.on("POST", "/v1/auth/google/redeem",
             Reply::json(200, {{"token", "g-token"}, {"email", "g@x"}}));
  GoogleRun run = start_google();
  ASSERT_NE(run.port, 0);

  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // None of these visits may end the wait, as the same port has to serve the real callback further
  // down. The third one is not even an HTTP request.
  EXPECT_EQ(browser_request(run.port, get("/favicon.ico")), not_found);
  EXPECT_EQ(browser_request(run.port, get("/")), not_found);
  EXPECT_EQ(browser_request(run.port, "garbage"), not_found);
  // A wrong nonce gets a page instead of a 404, but its code must not be redeemed, which the count
  // of 0 below shows.
  std::string wrong = browser_request(run.port, get("/?nonce=0123&code=stolen"));
  EXPECT_NE(page_body(wrong).find("<title>Not this sign-in</title>"), std::string::npos);
  EXPECT_NE(page_body(wrong).find(
                "<p>This page does not belong to the sign-in Vantrelo is waiting for.</p>"),
            std::string::npos);
  EXPECT_EQ(backend.requests_to("/v1/auth/google/redeem").size(), 0u);

  // The empty error counts as no error. Decoded, c%2Fode+1 is "c/ode 1", the code expected in the
  // redeem request; of the two code values the first is used and x is ignored.
  std::string done =
      browser_request(run.port, get("/?error=&code=c%2Fode+1&nonce=" + run.nonce + "&code=x"));
  std::string body = page_body(done);
  // Cutting the body off the end leaves the status line and headers, which are compared byte for
  // byte. Content-Length must equal the body's size in bytes.
  EXPECT_EQ(done.substr(0, done.size() - body.size()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) +
                "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n");
  EXPECT_EQ(body, page_body(render_callback_page(
                      "You're signed in", "You can close this tab and go back to Vantrelo.")));
  // The check above has the same renderer on both sides. This one holds the start of the page
  // against a fixed text.
  EXPECT_EQ(body.rfind("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta "
                       "name=\"viewport\" content=\"width=device-width\"><title>You're signed "
                       "in</title><style>",
                       0),
            0u);

  // get() would wait without limit, so the test first makes sure that the reply is there.
  ASSERT_EQ(run.reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(run.reply.get(), (Json{{"success", true}, {"user", {{"email", "g@x"}}}}));
  auto redeem = backend.requests_to("/v1/auth/google/redeem");
  ASSERT_EQ(redeem.size(), 1u);
  // The code arrives decoded, and "client" tells the server that the app is asking.
  EXPECT_EQ(redeem[0].json(), (Json{{"client", "app"}, {"code", "c/ode 1"}}));
  EXPECT_FALSE(redeem[0].has_header("authorization"));
  EXPECT_EQ(token->get_token(), "g-token");
  EXPECT_EQ(stored("serverUrl"), backend.base_url());
  EXPECT_EQ(stored("serverUrlUnlocked"), false);
  // The listener is gone with the wait.
  EXPECT_EQ(browser_request(run.port, get("/")), "<connect failed>");
}

// No browser starts: the calling window hears so with the address, and the wait goes on, so
// the address opened by hand still finishes the sign-in.
TEST_F(SigninChannels, GoogleSignInWithoutABrowserGivesTheAddressAndWaitsOn) {
  auto events = std::make_shared<testing::EventRecorder>();
  // SetUp leaves the AppState without events. This test needs them to see what the calling window
  // is told.
  app->events = events;
  // emplace ends the opener made in SetUp before it builds the new one. This one still has to
  // record the URL, because start_google waits for it.
  opener_.emplace(dir.path(), 3);  // "no method available for opening"
  backend.on("POST", "/v1/auth/google/redeem", Reply::json(200, {{"token", "g-token"}}));
  GoogleRun run = start_google();
  ASSERT_NE(run.port, 0);
  // The failure is reported while the sign-in goes on in its own thread, so the event may come a
  // little after the URL was recorded.
  ASSERT_TRUE(events->wait_named("vantrelo:openFailed"));
  const auto failed = events->named("vantrelo:openFailed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].window, "setup");
  // The target is the full URL with port and nonce. Without them, opening it by hand could not
  // finish this sign-in.
  EXPECT_EQ(failed[0].payload, (Json{{"target", run.url}, {"what", "signIn"}}));

  browser_request(run.port, get("/?code=c1&nonce=" + run.nonce));
  ASSERT_EQ(run.reply.wait_for(testing::test_time_left()), std::future_status::ready);
  EXPECT_EQ(run.reply.get(), (Json{{"success", true}, {"user", Json::object()}}));
  EXPECT_EQ(token->get_token(), "g-token");
}

TEST_F(SigninChannels, GoogleSignInEndings) {
  sign_in_state("http://127.0.0.1:1/old", "old-token");
  struct Case {
    const char* name;
    std::string query;  // after "nonce=<nonce>"
    Reply redeem;
    std::string error;
    std::string page;  // expected in the browser's page
  };
  // The page shows only what the browser brought: given a code it says "signed in", even where
  // redeeming fails and the channel's reply carries the error. In the first case %3C, + and %26
  // decode to <, a space and &; the reply gives that text as it is, while the page has it escaped.
  // The first two cases offer a good token, so a code redeemed by mistake would show up as a
  // sign-in.
  const Case cases[] = {
      {"an error comes back", "&error=%3Cscript%3Ealert(1)%3C%2Fscript%3E+%26",
       Reply::json(200, {{"token", "g-token"}}), "<script>alert(1)</script> &",
       "<p>&lt;script&gt;alert(1)&lt;/script&gt; &amp;</p>"},
      {"no code", "", Reply::json(200, {{"token", "g-token"}}), "Google sent no code back.",
       "<h1>Sign-in did not finish</h1><p>Google sent no code back.</p>"},
      {"redeem gives no token", "&code=c1", Reply::json(200, {{"email", "x"}}),
       "The server did not issue a token", "<h1>You're signed in</h1>"},
      {"redeem refused", "&code=c1", Reply::json(400, {{"error", "Code already used"}}),
       "Code already used", "<h1>You're signed in</h1>"},
      {"redeem gives a token with a line break", "&code=c1",
       Reply::json(200, {{"token", "g\r\ntoken"}}),
       "The server issued a token that cannot be used (it holds control characters or is longer "
       "than 16 KB)",
       "<h1>You're signed in</h1>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "opened");
    backend.on("POST", "/v1/auth/google/redeem", c.redeem);
    GoogleRun run = start_google();
    ASSERT_NE(run.port, 0);
    std::string page = browser_request(run.port, get("/?nonce=" + run.nonce + c.query));
    EXPECT_NE(page.find(c.page), std::string::npos) << page;
    ASSERT_EQ(run.reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(run.reply.get(), (Json{{"success", false}, {"error", c.error}}));
    // A sign-in that fails leaves both the old token and the old address in place.
    EXPECT_EQ(token->get_token(), "old-token");
    EXPECT_EQ(stored("serverUrl"), "http://127.0.0.1:1/old");
  }
}

TEST_F(SigninChannels, GoogleSignInCancelled) {
  const Json cancelled = {{"success", false}, {"error", "Google sign-in was cancelled."}};
  // cancelGoogle with nothing waiting changes nothing visible.
  EXPECT_EQ(call("vantrelo:cancelGoogle"), Json(nullptr));

  GoogleRun first = start_google();
  EXPECT_EQ(call("vantrelo:cancelGoogle"), Json(nullptr));
  // Well below the time the sign-in would wait by itself, so the cancel must be what ended it.
  ASSERT_EQ(first.reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(first.reply.get(), cancelled);

  // A newer sign-in ends the one still waiting; the newer one goes on and can finish.
  backend.on("POST", "/v1/auth/google/redeem", Reply::json(200, {{"token", "g-token"}}));
  GoogleRun older = start_google(2);
  GoogleRun newer = start_google(3);
  ASSERT_EQ(older.reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(older.reply.get(), cancelled);
  // With a nonce of its own, the newer sign-in cannot be finished by the older one's browser tab.
  EXPECT_NE(newer.nonce, older.nonce);
  browser_request(newer.port, get("/?nonce=" + newer.nonce + "&code=ok"));
  ASSERT_EQ(newer.reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(newer.reply.get(), (Json{{"success", true}, {"user", Json::object()}}));
}

TEST_F(SigninChannels, GoogleWaitLimits) {
  // A visitor that sends nothing gets the 404 after the 5-second read limit; the wait goes on.
  Result<LoopbackListener> listener = LoopbackListener::open();
  ASSERT_TRUE(listener.ok());
  // Read now, because the listener is moved into the wait below.
  std::uint16_t port = listener->port();
  std::uint64_t generation = begin_google_sign_in();
  auto wait = std::async(std::launch::async, [&] {
    // 8 seconds is longer than the read limit of 5, so the silent visitor gets its answer while
    // the wait still runs, and is short enough for a test to sit out.
    return await_google_callback("n", generation, std::move(*listener), std::chrono::seconds(8));
  });
  EXPECT_EQ(browser_request(port, ""),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // With no browser activity the wait ends at its limit.
  Result<std::string> r = wait.get();
  // There is an error text to read only when the result is a failure, hence ASSERT.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Google sign-in timed out. Try again.");
}

TEST_F(SigninChannels, InterruptedReadsAreRetried) {
  // A signal handler installed without SA_RESTART makes blocking calls fail with EINTR.
  struct sigaction quiet {
  }, old{};
  // The handler does nothing but has to exist: by default SIGUSR1 ends the process. The braces
  // above zero the flags, which leaves SA_RESTART off.
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  // Keeps the old action, so that it can be put back once both threads have ended.
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);

  Result<LoopbackListener> listener = LoopbackListener::open();
  ASSERT_TRUE(listener.ok());
  std::uint16_t port = listener->port();
  std::uint64_t generation = begin_google_sign_in();
  // The result needs a value before the thread assigns one. This text would show up if the wait
  // never did.
  Result<std::string> result = fail("not run");
  // A std::thread and not std::async, because pthread_kill needs the handle of the very thread
  // that is blocked.
  std::thread waiter([&] {
    result =
        await_google_callback("n1", generation, std::move(*listener), std::chrono::seconds(30));
  });
  // Written by the browser thread and read only after its join, so it needs no lock.
  std::string response;
  std::thread browser([&] {
    // browser_request cannot be used here, as the signals have to fall between connecting and
    // sending.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Let the wait take the connection and block in its read, then interrupt it a few times.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Five signals 50 ms apart take about 250 ms. With the 400 ms before them that is still far
    // from the 5-second read limit, so the limit cannot be what ends the read.
    for (int i = 0; i < 5; ++i) {
      ::pthread_kill(waiter.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Sent only after the last signal, so a read that gave up on one of them would never see this
    // request.
    std::string request = get("/?nonce=n1&code=after-signals");
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) response.append(buf, n);
    ::close(fd);
  });
  // The browser thread uses the waiter's handle, which is valid only until that thread is joined,
  // so the browser has to be joined first.
  browser.join();
  waiter.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_NE(response.find("<h1>You're signed in</h1>"), std::string::npos) << response;
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), "after-signals");
}

TEST(CallbackPage, EscapesOnlyWhatHtmlNeeds) {
  // The input counts as plain text, so an "&amp;" already in it is escaped once more and becomes
  // "&amp;amp;". Quotes stay as they are, which suits text between tags but not an attribute
  // value.
  EXPECT_EQ(escape_html("a & <b> \"c\" 'd' &amp;"), "a &amp; &lt;b&gt; \"c\" 'd' &amp;amp;");
}

}  // namespace
}  // namespace vantrelo
