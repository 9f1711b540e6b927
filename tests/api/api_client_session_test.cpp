// The back-end client against the fake back end: request shape, error texts, transport
// failures, deadlines, token handling, redirects and cancellation.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "api/api_client.hpp"
#include "support/api_fixture.hpp"
#include "support/fake_backend.hpp"
#include "util/cancel_signal.hpp"

using namespace vantrelo;
using namespace vantrelo::testing;
using namespace std::chrono_literals;

namespace {

class ApiClientTest : public ApiClientFixture {
 protected:
  void connect(const FakeBackend& backend, const std::string& token = "tok-1") {
    set_config_value(*config, "serverUrl", backend.base_url());
    tokens->set_token(token);
  }
};

std::string error_of(const Result<Json>& r) {
  return r.ok() ? "<ok: " + dump_compact(*r) + ">" : r.error();
}

TEST_F(ApiClientTest, AuthorisedRequestsCarryTokenUserAgentAndCompactJson) {
  FakeBackend backend;
  connect(backend);
  backend.on("GET", "/v1/me", Reply::json(200, Json{{"email", "a@b.c"}}));
  backend.on("POST", "/v1/tidy", Reply::json(200, Json{{"text", "ok"}}));

  auto me = api_get(*client, "/v1/me");
  ASSERT_TRUE(me.ok()) << me.error();
  EXPECT_EQ(*me, Json({{"email", "a@b.c"}}));
  auto tidy = api_post(*client, "/v1/tidy", Json{{"zeta", 1}, {"alpha", "é"}});
  ASSERT_TRUE(tidy.ok()) << tidy.error();

  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1/me");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].header("user-agent"), "Vantrelo-GTK/1.1.10");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[1].body, "{\"alpha\":\"\xC3\xA9\",\"zeta\":1}");
}

TEST_F(ApiClientTest, ErrorTexts) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* name;
    Reply reply;
    std::optional<Json> value;  // success with this value
    std::string error;          // else this text
  };
  const std::vector<Case> cases = {
      {"401 with a string error",
       Reply::json(401, Json{{"error", "Token expired"}}),
       {},
       "Token expired"},
      {"401 with an empty string error", Reply::json(401, Json{{"error", ""}}), {}, ""},
      {"401 with a numeric error", Reply::json(401, Json{{"error", 7}}), {}, "HTTP 401"},
      {"401 with an HTML body", Reply::html(401, "<h1>Unauthorized</h1>"), {}, "HTTP 401"},
      {"502 with an empty body", Reply::empty(502), {}, "HTTP 502"},
      {"404 whose body breaks off",
       Reply::stream(404, "application/json").write("{\"error\":\"x").cut(),
       {},
       "HTTP 404"},
      {"200 with a non-JSON body", Reply::html(200, "<html>hi</html>"), Json::object(), ""},
      {"200 with an empty body", Reply::empty(200), Json::object(), ""},
      {"200 with a JSON array", Reply::json(200, Json::array({1, 2})), Json::array({1, 2}), ""},
      // One lone surrogate escape (or a byte that is not UTF-8) reads as U+FFFD, as in a
      // browser; it made the whole reply unreadable ("HTTP 401", no token).
      {"401 whose error holds a lone surrogate",
       Reply::text(401, R"({"error":"Token \ud800 expired"})", "application/json"),
       {},
       "Token \xEF\xBF\xBD expired"},
      {"200 with a lone surrogate",
       Reply::text(200, R"({"name":"\udc00","token":"t"})", "application/json"),
       Json{{"name", "\xEF\xBF\xBD"}, {"token", "t"}}, ""},
      {"401 with a byte that is not UTF-8",
       Reply::text(401, "{\"error\":\"caf\xE9\"}", "application/json"),
       {},
       "caf\xEF\xBF\xBD"},
      // Read whole, a reply this deep overflowed the stack ("me", sign-in, models, résumé).
      {"200 nested 100,000 deep",
       Reply::text(200, R"({"models":)" + deep + "}", "application/json"),
       {},
       std::string(kReplyTooDeepText)},
      {"401 nested 100,000 deep",
       Reply::text(401, R"({"error":)" + deep + "}", "application/json"),
       {},
       "HTTP 401"},
      // A hostile back end drove memory to gigabytes: every reply has a bound by its kind.
      {"200 larger than 1 MB",
       Reply::text(200, "\"" + std::string(1u << 20, 'x') + "\"", "application/json"),
       {},
       "The server's reply is larger than 1 MB"},
      {"200 of 1 MB",
       Reply::text(200, "\"" + std::string((1u << 20) - 2, 'x') + "\"", "application/json"),
       Json(std::string((1u << 20) - 2, 'x')), ""},
      {"200 whose body breaks off",
       Reply::stream(200, "application/json").write("{\"models\":[").cut(),
       {},
       "<transport>"},
  };
  FakeBackend backend;
  connect(backend);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.on("GET", "/v1/models", c.reply);
    backend.on("POST", "/v1/models/probe", c.reply);
    for (auto result : {api_get(*client, "/v1/models"),
                        api_post(*client, "/v1/models/probe", Json{{"model", nullptr}})}) {
      if (c.value) {
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(*result, *c.value);
      } else if (c.error == "<transport>") {
        // A cut-off success is a failure with the transport's own words, never {}.
        ASSERT_FALSE(result.ok());
        EXPECT_FALSE(result.error().empty());
        EXPECT_NE(result.error(), "HTTP 200");
      } else {
        EXPECT_EQ(error_of(result), c.error);
      }
    }
  }
}

TEST_F(ApiClientTest, TransportFailures) {
  SelfSignedCert cert;
  ASSERT_TRUE(cert.ok());
  FakeBackend tls(FakeBackendOptions{cert.cert_file(), cert.key_file()});
  tls.on("GET", "/v1/me", Reply::json(200, Json::object()));

  std::string closed_url;
  {
    FakeBackend gone;
    closed_url = gone.base_url();
  }  // nothing listens on that port any more

  FakeBackend redirecting;
  redirecting.on("GET", "/v1/me", Reply::redirect(302, "ftp://127.0.0.1/file"));

  struct Case {
    const char* name;
    std::string base;
    std::string expected;  // empty: the transport's own words
  };
  const std::vector<Case> cases = {
      {"closed port", closed_url, std::string(kUnreachableText)},
      {"self-signed certificate", tls.base_url(), std::string(kUnreachableText)},
      {"redirect to another scheme", redirecting.base_url(), ""},
  };
  tokens->set_token("tok");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_config_value(*config, "serverUrl", c.base);
    auto result = api_get(*client, "/v1/me");
    ASSERT_FALSE(result.ok());
    if (c.expected.empty()) {
      EXPECT_NE(result.error(), std::string(kUnreachableText));
      EXPECT_NE(result.error(), std::string(kTimeoutText));
      EXPECT_FALSE(result.error().empty());
    } else {
      EXPECT_EQ(result.error(), c.expected);
    }
  }
  EXPECT_EQ(tls.request_count(), 0u);
}

// The update manifest and the two probes give up after 8 seconds; an ordinary authorised
// request keeps waiting as long as the connection stays open.
TEST_F(ApiClientTest, SilentServerHitsTheEightSecondDeadlines) {
  auto backend = std::make_unique<FakeBackend>();
  connect(*backend);
  backend->on_any([](const RecordedRequest&) { return Reply::never(); });

  auto waiting = std::async(std::launch::async, [&] { return api_get(*client, "/v1/me"); });
  auto manifest = std::async(std::launch::async, [&] { return fetch_update_manifest(*client); });
  auto probe = [&](const char* path) {
    return std::async(std::launch::async, [&, path] {
      HttpRequest request;
      request.url = backend->base_url() + path;
      request.timeout = kShortRequestTimeout;
      return client->http().send(request);
    });
  };
  auto health = probe("/health");
  auto realtime = probe("/v1/stt/realtime");

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(manifest.wait_for(60s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 7s);
  EXPECT_EQ(error_of(manifest.get()), kTimeoutText);
  for (auto* f : {&health, &realtime}) {
    ASSERT_EQ(f->wait_for(60s), std::future_status::ready);
    auto outcome = f->get();
    EXPECT_EQ(describe_outcome_error(outcome), kTimeoutText);
  }
  EXPECT_EQ(waiting.wait_for(1s), std::future_status::timeout);
  backend.reset();  // the server goes away: the waiting request ends
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(waiting.get().ok());
}

// A 307 or 308 sends the request again with its body: the sign-in password, the résumé, the
// audio and the question reached another host in the probe. Such a redirect is followed only
// within the origin; a 302 or 303 (sent again as a GET, without the body) still is.
TEST_F(ApiClientTest, ABodyIsNeverSentToAnotherOriginByARedirect) {
  FakeBackend home, other;
  for (FakeBackend* b : {&home, &other}) {
    const std::string where = b == &home ? "home" : "other";
    b->on("POST", "/v1/tidy", Reply::json(200, Json{{"where", where}}));
    b->on("GET", "/v1/tidy", Reply::json(200, Json{{"where", where}}));
  }
  connect(home);
  const Json body{{"password", "pw"}};
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    home.on("POST", "/v1/away", Reply::redirect(status, other.base_url() + "/v1/tidy"));
    home.on("POST", "/v1/here", Reply::redirect(status, "/v1/tidy"));
    EXPECT_EQ(error_of(api_post(*client, "/v1/away", body)), kRedirectWithBodyText);
    EXPECT_EQ(other.request_count(), 0u);
    auto here = api_post(*client, "/v1/here", body);
    ASSERT_TRUE(here.ok()) << here.error();
    EXPECT_EQ((*here)["where"], "home");
    EXPECT_EQ(home.requests_to("/v1/tidy").back().json(), body);
  }
  home.on("POST", "/v1/seeother", Reply::redirect(303, other.base_url() + "/v1/tidy"));
  auto seen = api_post(*client, "/v1/seeother", body);
  ASSERT_TRUE(seen.ok()) << seen.error();
  EXPECT_EQ((*seen)["where"], "other");
  ASSERT_EQ(other.request_count(), 1u);
  EXPECT_EQ(other.requests()[0].method, "GET");
  EXPECT_EQ(other.requests()[0].body, "");
}

// A server that accepts and never answers held "me", sign-in, models, résumé and transcription
// requests for ever: a transfer that moves no byte for the stall time ends as timed out. One
// that sends slowly but steadily is not cut off.
TEST_F(ApiClientTest, ATransferThatMovesNothingForTheStallTimeEnds) {
  FakeBackend backend;
  connect(backend);
  backend.on("GET", "/v1/me", Reply::never());
  backend.on("GET", "/v1/models",
             Reply::stream(200, "application/json")
                 .write_pieces(R"({"models":[1,2,3,4,5]})", 2, std::chrono::milliseconds(300)));
  ApiClient quick(
      std::make_shared<HttpClient>(HttpClientOptions{api_user_agent(), kConnectTimeout, 2s}),
      config, tokens);
  auto me = std::async(std::launch::async, [&] { return api_get(quick, "/v1/me"); });
  ASSERT_EQ(me.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(error_of(me.get()), kTimeoutText);
  auto models = api_get(quick, "/v1/models");
  ASSERT_TRUE(models.ok()) << models.error();
  EXPECT_EQ(*models, (Json{{"models", {1, 2, 3, 4, 5}}}));
  // The client every channel uses has the limit.
  EXPECT_EQ(client->http().options().stall_timeout, 60s);
}

TEST_F(ApiClientTest, NoRequestWithoutServerAndToken) {
  FakeBackend backend;
  backend.on_any([](const RecordedRequest&) { return Reply::json(200, Json::object()); });
  set_config_value(*config, "serverUrl", backend.base_url());
  tokens->set_token("");
  EXPECT_FALSE(client->server_access().ok());
  EXPECT_EQ(error_of(api_get(*client, "/v1/me")), kNotConfiguredText);
  EXPECT_EQ(error_of(api_post(*client, "/v1/tidy", Json::object())), kNotConfiguredText);
  EXPECT_EQ(client->server_access().error(), kNotConfiguredText);
  EXPECT_EQ(backend.request_count(), 0u);
}

TEST_F(ApiClientTest, TokenWithControlCharactersIsNeverSent) {
  FakeBackend backend;
  backend.on_any([](const RecordedRequest&) { return Reply::json(200, Json::object()); });
  for (const char* token : {"abc\r\nx-injected: 1", "abc\n", "a\tb", "a\x7f"}) {
    connect(backend, token);
    EXPECT_EQ(error_of(api_get(*client, "/v1/me")), kBadTokenText);
  }
  EXPECT_EQ(backend.request_count(), 0u);
}

TEST_F(ApiClientTest, ChangedTokenAndServerTakeEffectOnTheNextRequest) {
  FakeBackend first, second;
  for (auto* b : {&first, &second}) b->on("GET", "/v1/me", Reply::json(200, Json::object()));
  connect(first, "old");
  ASSERT_TRUE(api_get(*client, "/v1/me").ok());
  tokens->set_token("new");
  ASSERT_TRUE(api_get(*client, "/v1/me").ok());
  set_config_value(*config, "serverUrl", second.base_url());
  ASSERT_TRUE(api_get(*client, "/v1/me").ok());

  auto reqs = first.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer old");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer new");
  ASSERT_EQ(second.request_count(), 1u);
  EXPECT_EQ(second.requests()[0].header("authorization"), "Bearer new");
}

TEST_F(ApiClientTest, AuthorizationNeverFollowsARedirectToAnotherOrigin) {
  FakeBackend home, other;
  other.on("GET", "/v1/me", Reply::json(200, Json{{"where", "other"}}));
  home.on("GET", "/v1/me", Reply::json(200, Json{{"where", "home"}}));
  home.on("GET", "/v1/away", Reply::redirect(302, other.base_url() + "/v1/me"));
  home.on("GET", "/v1/moved", Reply::redirect(301, "/v1/me"));
  connect(home, "secret-token");

  auto away = api_get(*client, "/v1/away");
  ASSERT_TRUE(away.ok()) << away.error();
  EXPECT_EQ((*away)["where"], "other");
  ASSERT_EQ(other.request_count(), 1u);
  EXPECT_FALSE(other.requests()[0].has_header("authorization"));

  auto moved = api_get(*client, "/v1/moved");
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ((*moved)["where"], "home");
  auto to_me = home.requests_to("/v1/me");
  ASSERT_EQ(to_me.size(), 1u);
  EXPECT_EQ(to_me[0].header("authorization"), "Bearer secret-token");
}

// The server address comes from settings (or an import): the request goes where our URL
// parser says it points, never where another reading of the same text would send it.
TEST_F(ApiClientTest, RequestsGoWhereTheCheckedAddressPoints) {
  FakeBackend home, other;
  home.on_any([](const RecordedRequest&) { return Reply::json(200, Json{{"where", "home"}}); });
  other.on_any([](const RecordedRequest&) { return Reply::json(200, Json{{"where", "other"}}); });
  const std::string home_authority = "127.0.0.1:" + std::to_string(home.port());
  const std::string other_authority = "127.0.0.1:" + std::to_string(other.port());
  tokens->set_token("tok");
  struct Case {
    std::string server;
    std::optional<std::string> path_at_home;  // nullopt: refused before any request
  } cases[] = {
      // A backslash ends the host for the parser; another reading takes what precedes "@"
      // for credentials and sends the request to the host after it.
      {"http://" + home_authority + "\\@" + other_authority, "/@" + other_authority + "/v1/me"},
      {"HTTP://" + home_authority + "/a/../b", "/b/v1/me"},
      {"http://user:pw@" + home_authority, std::nullopt},
      {"http://:pw@" + home_authority, std::nullopt},
      {"http://exa mple.com", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    set_config_value(*config, "serverUrl", c.server);
    const std::size_t before = home.request_count();
    auto got = api_get(*client, "/v1/me");
    if (c.path_at_home) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ((*got)["where"], "home");
      ASSERT_EQ(home.request_count(), before + 1);
      EXPECT_EQ(home.requests().back().path, *c.path_at_home);
      EXPECT_FALSE(home.requests().back().header("authorization") != "Bearer tok");
    } else {
      EXPECT_FALSE(got.ok());
      EXPECT_EQ(home.request_count(), before);
    }
  }
  EXPECT_EQ(other.request_count(), 0u);
}

TEST_F(ApiClientTest, CancelEndsATransferAtOnce) {
  FakeBackend backend;
  backend.on("POST", "/v1/never", Reply::never());
  backend.on("POST", "/v1/held", Reply::stream().write("data: first\n").hold());
  connect(backend);

  struct Case {
    const char* path;
    bool body_started;
  };
  for (const Case& c : {Case{"/v1/never", false}, Case{"/v1/held", true}}) {
    SCOPED_TRACE(c.path);
    const std::size_t index = backend.request_count();
    CancelSignal cancel;
    std::promise<void> first_piece;
    bool got_piece = false;
    auto sending = std::async(std::launch::async, [&] {
      return client->http().send(json_post_request(backend.base_url() + c.path, Json::object()),
                                 &cancel, [&](std::string_view) {
                                   if (!got_piece) first_piece.set_value();
                                   got_piece = true;
                                   return true;
                                 });
    });
    if (c.body_started) {
      ASSERT_EQ(first_piece.get_future().wait_for(10s), std::future_status::ready);
    } else {
      ASSERT_TRUE(backend.wait_for_requests(index + 1));
    }
    cancel.cancel();
    // Well under libcurl's one-second idle poll would do; generous here.
    ASSERT_EQ(sending.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(sending.get().cancelled);
    EXPECT_TRUE(backend.wait_client_gone(index));
  }
}

// Our connections to a port on 127.0.0.1 that are still open: sockets of this process whose
// peer is that port (the server's own ends, in this process too, have it as their local port).
std::size_t open_connections_to(std::uint16_t port) {
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::size_t count = 0;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port && inodes.count(inode)) ++count;
    }
  }
  return count;
}

// After the back end went away, the client kept its pooled connections to it open for minutes
// (three, in the case reported): a connection the server closed is closed at once.
TEST_F(ApiClientTest, ConnectionsTheServerClosedAreNotKept) {
  auto backend = std::make_unique<FakeBackend>();
  const std::uint16_t port = backend->port();
  // Three requests at once, each on a connection of its own, all kept for reuse.
  backend->on("GET", "/v1/me",
              Reply::stream(200, "application/json").wait_signal("all-three").write("{}"));
  connect(*backend);
  std::vector<std::future<Result<Json>>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return api_get(*client, "/v1/me"); }));
  ASSERT_TRUE(backend->wait_for_requests(3));
  backend->signal("all-three");
  for (auto& call : calls) ASSERT_TRUE(call.get().ok());
  EXPECT_EQ(open_connections_to(port), 3u);

  backend.reset();  // the back end crashes
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (open_connections_to(port) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(open_connections_to(port), 0u);

  // A back end that comes back is reached on a new connection.
  FakeBackend again(FakeBackendOptions{.port = port});
  again.on("GET", "/v1/me", Reply::json(200, Json{{"back", true}}));
  auto back = api_get(*client, "/v1/me");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ((*back)["back"], true);
}

// A kept connection that is not used for the idle limit is closed even while the server keeps
// it open (one that died without a word would otherwise stay until the next request).
TEST_F(ApiClientTest, AConnectionUnusedForTheIdleLimitIsClosed) {
  FakeBackend backend;
  backend.on("GET", "/health", Reply::json(200, Json::object()));
  HttpClientOptions options;
  options.idle_connection_limit = 300ms;
  HttpClient http(options);
  HttpRequest request;
  request.url = backend.base_url() + "/health";
  ASSERT_TRUE(http.send(request).has_response());
  EXPECT_EQ(open_connections_to(backend.port()), 1u);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (open_connections_to(backend.port()) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(open_connections_to(backend.port()), 0u);
  // The next request opens a new one.
  ASSERT_TRUE(http.send(request).has_response());
  EXPECT_EQ(backend.request_count(), 2u);
}

}  // namespace
