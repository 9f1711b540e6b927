// Realtime speech sessions against the fake back end's WebSocket on 127.0.0.1.
#include "stt/speech_stream.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <set>
#include <thread>

#include "config/config_store.hpp"
#include "glossary/key_terms.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"
#include "token/token_store.hpp"
#include "util/base64.hpp"

namespace vantrelo {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::Reply;
using testing::WsMessage;
using testing::WsScript;
using testing::WsSession;

// The desktop language must not leak into the "no language" cases; set before any thread runs.
const bool kNeutralLocale = [] {
  // "C" counts as no language, so the setting "auto" leads to a stream address without a language
  // parameter. The last argument replaces whatever the desktop had set.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) setenv(name, "C", 1);
  // The value itself is not used; the initializer exists for its effect during static
  // initialization.
  return true;
}();

constexpr const char* kPath = "/v1/stt/stream";

// Collects what the sessions push to the page. Sessions emit from their own threads while the test
// reads, so the mutex guards the list, and each new event wakes the waiting test. Payloads stay in
// the order in which they arrived.
class Recorder : public EventSink {
 public:
  void emit(std::string_view window, std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    if (window == "overlay" && event == "vantrelo:sttTranscript") {
      events_.push_back(payload);
    } else {
      // An event for another window or of another name is recorded under a key of its own rather
      // than ignored, so the exact comparisons in the tests fail and show what came.
      events_.push_back({{"unexpected", std::string(window) + " " + std::string(event)}});
    }
    cv_.notify_all();
  }
  // Returns a copy, so a test can walk through the events while sessions go on pushing.
  std::vector<Json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Events other than the service's "ready".
  std::vector<Json> own_events() {
    // A start may answer before its "ready" has been pushed, so that event's place among the
    // others is not fixed. Leaving it out lets the rest be compared as an exact list.
    std::vector<Json> out;
    for (const Json& e : events()) {
      if (json_string_or_empty(e, "type") != "ready") out.push_back(e);
    }
    return out;
  }
  // The predicate runs with the mutex held, so it must use the list it is given: calling events()
  // from it would lock the same mutex twice. The result is false when the time runs out with the
  // predicate still unmet.
  bool wait_for(std::function<bool(const std::vector<Json>&)> done, std::chrono::milliseconds t) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, t, [&] { return done(events_); });
  }
  // Counts from the first event ever recorded, not from this call. After one "ready", waiting for
  // another needs a count of 2. The default limit is worked out anew at each call from the time
  // the test has left.
  bool wait_for_type(std::string_view type, std::size_t count = 1,
                     std::chrono::milliseconds t = testing::test_time_left()) {
    return wait_for(
        [&](const std::vector<Json>& events) {
          std::size_t n = 0;
          for (const Json& e : events) n += json_string_or_empty(e, "type") == type;
          return n >= count;
        },
        t);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> events_;
};

// Tests compare whole answers with this, so an additional key in a failed start's reply fails them
// too.
Json failure(std::string text) { return Json{{"error", std::move(text)}, {"ok", false}}; }
// A start that the service accepted, naming its session.
Json ok(std::uint64_t id) { return Json{{"ok", true}, {"sessionId", id}}; }

// The usual service: it picks "bearer" from the offered sub-protocols and says "ready" as soon as
// the socket opens. A test that replaces on_open has to send "ready" itself if the start is to
// succeed.
WsScript ready_script() {
  WsScript script;
  script.protocols = {"bearer"};
  script.on_open = [](WsSession& s) { s.send_text(R"({"type":"ready"})"); };
  return script;
}

// One client with its own stores and its own session numbering, so the first start of each fixture
// gets id 1. Members are destroyed in reverse order, so the fixture lets go of its state and
// stores before the directory they were made with.
struct Fixture {
  testing::TempDir dir;
  std::shared_ptr<ConfigStore> config;
  std::shared_ptr<TokenStore> token;
  std::shared_ptr<SpeechState> state;
  std::shared_ptr<Recorder> events = std::make_shared<Recorder>();

  explicit Fixture(std::string base_url, Json settings = Json::object(),
                   std::string token_text = "tok-1") {
    settings["serverUrl"] = base_url;
    // Tests that do not care about the language get "en", whatever the desktop says. A language
    // given by the test is left alone, "auto" included.
    if (!settings.contains("language")) settings["language"] = "en";
    config = std::make_shared<ConfigStore>(dir / "vantrelo-config.json", settings);
    token = new_token_store(dir.path());
    // An empty text is how a test asks for a client without a token.
    token->set_token(token_text);
    state = create_speech_state(config, token);
  }
  // Blocks until the start has its answer, so a test that wants to act during a start has to call
  // this from another thread.
  Json start(std::string_view source) {
    return run_speech_stream_start(state, events, Json(std::string(source)));
  }
};

// The scheme alone is rewritten, http to ws and https to wss; the "http" inside the host
// httpbin.test stays. A path in the base is kept. The language is form-encoded: a space becomes
// "+", "~" becomes %7E and é its two UTF-8 bytes, while "*", "-", "." and "_" pass through. An
// empty language leaves out the whole query.
TEST(SpeechStreamUrl, Table) {
  struct Case {
    std::string base, language, expected;
  } cases[] = {
      {"http://127.0.0.1:9", "en", "ws://127.0.0.1:9/v1/stt/stream?language=en"},
      {"https://x.test/api", "", "wss://x.test/api/v1/stt/stream"},
      {"http://httpbin.test", "pt BR", "ws://httpbin.test/v1/stt/stream?language=pt+BR"},
      {"https://x.test", "a/b*-._~é", "wss://x.test/v1/stt/stream?language=a%2Fb*-._%7E%C3%A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(speech_stream_url(c.base, c.language), c.expected);
}

// The two rows are opposites: one has a base path, a language and key terms, the other has none of
// them. Back end and fixture are made anew for each, which is why both sessions get id 1.
TEST(SpeechStream, RequestShape) {
  struct Case {
    Json settings;
    std::string base_path;
    std::string query;
  } cases[] = {
      {{{"language", "pt BR"}, {"jobDescription", "Python and AWS, Node.js/React"}},
       "/api",
       "language=pt+BR"},
      {{{"language", "auto"}}, "", ""},
  };
  for (const Case& c : cases) {
    FakeBackend backend;
    backend.on_websocket(c.base_path + kPath, ready_script());
    Fixture f(backend.base_url() + c.base_path, c.settings);
    EXPECT_EQ(f.start("mic"), ok(1));
    auto requests = backend.requests_to(c.base_path + kPath);
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.query, c.query);
    // The token travels as a second offered sub-protocol. The service answers with "bearer" and so
    // never has to repeat the token.
    EXPECT_EQ(r.header("sec-websocket-protocol"), "bearer, tok-1");
    // The handshake's own headers and ours, nothing else.
    std::set<std::string> names;
    for (const auto& [name, value] : r.headers) names.insert(name);
    // This header depends on the row and is checked by itself below; taking it out lets one exact
    // set serve both rows.
    names.erase("x-vantrelo-keyterms");
    EXPECT_EQ(names, (std::set<std::string>{"connection", "host", "sec-websocket-key",
                                            "sec-websocket-protocol", "sec-websocket-version",
                                            "upgrade"}));
    EXPECT_EQ(r.header("sec-websocket-version"), "13");
    EXPECT_FALSE(r.has_header("sec-websocket-extensions"));
    EXPECT_FALSE(r.has_header("authorization"));
    // The terms are worked out from the same settings the session reads, which decides whether the
    // header must be present or absent.
    const auto terms = extract_key_terms(*f.config);
    if (terms.empty()) {
      EXPECT_FALSE(r.has_header("x-vantrelo-keyterms"));
    } else {
      auto header = r.header("x-vantrelo-keyterms");
      ASSERT_TRUE(header);
      // Base64 keeps quotes and any non-ASCII letters of the JSON list out of the header line.
      auto decoded = base64_decode(*header);
      ASSERT_TRUE(decoded);
      // The literal pins the terms and their order: "Node.js/React" gives "Node.js" as well as
      // "Node" and "React".
      EXPECT_EQ(*decoded, R"(["AWS","Node.js","Python","Node","React"])");
      EXPECT_EQ(*decoded, dump_compact(Json(terms)));
    }
    stop_speech_streams(*f.state, std::nullopt);
  }
}

// A listener on 127.0.0.1 that runs `serve` for each connection on a thread of its own.
class RawServer {
 public:
  // Everything up to listen() happens before the constructor returns, so a client may connect at
  // once and is queued until the accept thread gets to it.
  explicit RawServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one and getsockname() below reads it
    // back. Tests running side by side do not fight over a fixed port.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Accepts until accept() fails, which is what the destructor brings about by shutting the
    // listener down.
    thread_ = std::thread([this] {
      while (true) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mutex_);
        // The descriptor belongs to the server, which closes it in the destructor. A serve
        // function must not close it: the number could be reused by then, and the destructor would
        // hit a stranger's descriptor.
        connections_.push_back(c);
        workers_.emplace_back([this, c] { serve_(c); });
      }
    });
  }
  // The order matters. The accept thread is joined first, so no connection can be added any more.
  // Shutting the connections down then ends the reads in which their workers wait; without that
  // the joins would hang. The descriptors are closed last, when no worker uses their numbers.
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    std::lock_guard lock(mutex_);
    for (int c : connections_) shutdown(c, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    for (int c : connections_) close(c);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::function<void(int)> serve_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
};

// Reads one byte at a time so that nothing beyond the blank line is taken: what follows belongs to
// whoever reads the socket next. If the peer closes early, the part read so far is returned.
std::string read_head(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) head.push_back(c);
  return head;
}

// Answers the upgrade with the given sub-protocol (none when empty).
void answer_upgrade(int fd, const std::string& head, const std::string& protocol) {
  std::string key;
  const auto at = head.find("Sec-WebSocket-Key: ");
  // 19 is the length of "Sec-WebSocket-Key: ", so the key runs from there to the end of its line.
  // The header's name is matched with exactly this spelling.
  if (at != std::string::npos) key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
  // The WebSocket standard's fixed suffix. The accept value is the base64 of the SHA-1 of key and
  // suffix, and a client refuses the upgrade if it does not match.
  const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest);
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
      base64_encode(std::string_view(reinterpret_cast<char*>(digest), 20)) + "\r\n";
  if (!protocol.empty()) reply += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
  reply += "\r\n";
  (void)!write(fd, reply.data(), reply.size());
}

// Keeps reading so that the client's writes do not pile up, and ends when either side shuts the
// connection down. Nothing is answered, so a close frame from the client goes unanswered too.
void drain_until_closed(int fd) {
  char buf[4096];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

// There are two kinds of failure. An upgrade refused with an HTTP status, a missing token and a
// passed deadline are told to the caller alone. A failed connection or sub-protocol is also pushed
// to the page as an "error" event with the same text.
TEST(SpeechStream, FailuresBeforeTheStream) {
  const std::string kSignedOut = "this device is signed out \u2014 sign in again in Setup";
  FakeBackend backend;
  // No token: nothing touches the network.
  {
    Fixture f(backend.base_url(), Json::object(), "");
    EXPECT_EQ(f.start("system"), failure("not configured"));
    EXPECT_EQ(backend.request_count(), 0u);
    EXPECT_TRUE(f.events->events().empty());
  }
  // Refused upgrades answer their text and push nothing.
  struct Refusal {
    int status;
    std::string text;
  } refusals[] = {
      {401, kSignedOut},
      {402, "no credit left, or transcription has no per-minute price"},
      {403, "realtime transcription is not configured on the server"},
      {500, "the server refused the stream (HTTP 500)"},
      {302, "the server refused the stream (HTTP 302)"},
  };
  for (const Refusal& r : refusals) {
    WsScript script = ready_script();
    // The script returns the HTTP status for a refusal; 0 lets the upgrade through, as later tests
    // use it. The status is captured by value, so the script does not depend on the loop variable.
    script.accept = [status = r.status](const testing::RecordedRequest&) { return status; };
    backend.on_websocket(kPath, script);
    Fixture f(backend.base_url());
    EXPECT_EQ(f.start("system"), failure(r.text));
    EXPECT_TRUE(f.events->events().empty());
    // A refused start must leave no session behind.
    EXPECT_TRUE(f.state->sessions.empty());
  }
  // A server that names none of the offered sub-protocols is a connection failure.
  {
    WsScript script = ready_script();
    // The upgrade succeeds, but the reply names no sub-protocol.
    script.protocols = {};
    backend.on_websocket(kPath, script);
    Fixture f(backend.base_url());
    const std::string text = "Server did not accept the offered WebSocket protocol";
    EXPECT_EQ(f.start("mic"), failure(text));
    EXPECT_EQ(f.events->events(),
              (std::vector<Json>{
                  {{"message", text}, {"sessionId", 1}, {"source", "mic"}, {"type", "error"}}}));
  }
  {
    RawServer wrong([](int fd) {
      // "chat" was never offered. The text for this case is not pinned, but the answer and the
      // event must carry the same one.
      answer_upgrade(fd, read_head(fd), "chat");
      drain_until_closed(fd);
    });
    Fixture f(wrong.base_url());
    Json reply = f.start("system");
    ASSERT_FALSE(json_true(reply, "ok"));
    const std::string text = json_string_or_empty(reply, "error");
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(f.events->events(),
              (std::vector<Json>{
                  {{"message", text}, {"sessionId", 1}, {"source", "system"}, {"type", "error"}}}));
  }
  // A token that cannot travel in a header is not offered at all.
  {
    backend.on_websocket(kPath, ready_script());
    // The back end has already recorded the requests of the cases above, so the count is compared
    // with this starting point.
    const std::size_t before = backend.requests_to(kPath).size();
    Fixture f(backend.base_url(), Json::object(), "tok\x01");
    EXPECT_FALSE(json_true(f.start("system"), "ok"));
    auto requests = backend.requests_to(kPath);
    ASSERT_EQ(requests.size(), before + 1);
    // A request does go out, but without the offer, since a control character has no place in a
    // header.
    EXPECT_FALSE(requests.back().has_header("sec-websocket-protocol"));
  }
  // A refused port: the connection layer's text, also pushed as "error".
  {
    int port;
    {
      // Opened just to learn a port. When the block ends the listener is closed, so the next
      // connection to that port is refused.
      RawServer gone([](int) {});
      port = std::stoi(gone.base_url().substr(gone.base_url().rfind(':') + 1));
    }
    Fixture f("http://127.0.0.1:" + std::to_string(port));
    Json reply = f.start("mic");
    ASSERT_FALSE(json_true(reply, "ok"));
    const std::string text = json_string_or_empty(reply, "error");
    // The first letter is left out so that both "Connection" and "connection" match.
    EXPECT_NE(text.find("onnection refused"), std::string::npos) << text;
    EXPECT_EQ(f.events->events(),
              (std::vector<Json>{
                  {{"message", text}, {"sessionId", 1}, {"source", "mic"}, {"type", "error"}}}));
  }
  // A listener that never answers: the connect deadline.
  {
    // The TCP connection succeeds and the upgrade request is read, but no reply ever comes, so
    // just the client's own deadline can end the start.
    RawServer silent([](int fd) { drain_until_closed(fd); });
    Fixture f(silent.base_url());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(f.start("system"), failure("the server did not start the stream"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    EXPECT_TRUE(f.events->events().empty());
  }
}

// The stored server address is read by our own URL parser, as for every HTTP request: the
// stream opens where that reading points, and an address with credentials is refused.
TEST(SpeechStream, TheStreamGoesWhereTheCheckedAddressPoints) {
  FakeBackend home, other;
  const std::string other_authority = "127.0.0.1:" + std::to_string(other.port());
  home.on_websocket("/@" + other_authority + kPath, ready_script());
  other.on_websocket(kPath, ready_script());
  {
    Fixture f(home.base_url() + "\\@" + other_authority);
    EXPECT_EQ(f.start("system"), ok(1));
    stop_speech_streams(*f.state, std::nullopt);
  }
  {
    Fixture f("http://user:pw@127.0.0.1:" + std::to_string(other.port()));
    EXPECT_EQ(f.start("system"), failure("The address must not contain a user name or password"));
  }
  // Covers both cases: the first stream went to home, and the address with credentials was refused
  // before any connection.
  EXPECT_EQ(other.request_count(), 0u);
}

TEST(SpeechStream, ReadyAndSilence) {
  FakeBackend backend;
  backend.on_websocket(kPath, ready_script());
  Fixture f(backend.base_url());
  EXPECT_EQ(f.start("mic"), ok(1));
  ASSERT_TRUE(f.events->wait_for_type("ready"));
  // Session id and source are added to the service's bare {"type":"ready"}, so the page can tell
  // which stream it is about.
  EXPECT_EQ(f.events->events()[0], (Json{{"sessionId", 1}, {"source", "mic"}, {"type", "ready"}}));
  EXPECT_EQ(f.state->current_ids.at(AudioSource::Mic), 1u);
  stop_speech_streams(*f.state, AudioSource::Mic);
  auto session = backend.wait_for_websocket(1);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->wait_closed());
  ASSERT_TRUE(f.events->wait_for_type("closed"));
  // A stop sends one text message that asks the service to finish, and nothing else before the
  // socket closes.
  EXPECT_EQ(session->messages().size(), 1u);
  EXPECT_EQ(session->messages()[0].data, R"({"type":"CloseStream"})");
  EXPECT_FALSE(session->messages()[0].binary);
  // Leaves time for a late event, such as a second "closed" or a reconnection, to show up before
  // the exact comparison.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.events->own_events(),
            (std::vector<Json>{{{"sessionId", 1}, {"source", "mic"}, {"type", "closed"}}}));

  // Upgraded but silent: the ready deadline, then the stream is stopped.
  WsScript quiet;
  // Without an on_open the upgrade succeeds and nothing follows, which separates the wait for
  // "ready" from the wait for the connection.
  quiet.protocols = {"bearer"};
  backend.on_websocket(kPath, quiet);
  Fixture g(backend.base_url());
  EXPECT_EQ(g.start("system"), failure("the server did not start the stream"));
  // The back end numbers its sockets across clients: the first one belonged to f, so this one is
  // the second.
  auto silent = backend.wait_for_websocket(2);
  ASSERT_TRUE(silent);
  ASSERT_TRUE(silent->wait_closed());
  ASSERT_EQ(silent->messages().size(), 1u);
  EXPECT_EQ(silent->messages()[0].data, R"({"type":"CloseStream"})");
  // The failed start must not stay registered as the current session of its source.
  EXPECT_TRUE(g.state->current_ids.empty());
}

TEST(SpeechStream, CloseBeforeReadyAnswersAtOnce) {
  FakeBackend backend;
  WsScript script = ready_script();
  // Replaces the "ready" of the usual script: the socket opens and is closed at once, normally and
  // without a word.
  script.on_open = [](WsSession& s) { s.close(1000); };
  backend.on_websocket(kPath, script);
  Fixture f(backend.base_url());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(f.start("mic"), failure("the server did not start the stream"));
  // Answered by the close, not by the ready deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, SPEECH_READY_TIMEOUT);
  // Depending on which comes first, the reader announces a reconnection that the start's stop
  // then makes stale, or finds itself stale and reports the end.
  std::this_thread::sleep_for(1500ms);
  const auto events = f.events->events();
  // Either of the two events may come, or none, but never both.
  ASSERT_LE(events.size(), 1u);
  for (const Json& e : events) {
    EXPECT_TRUE(
        e ==
            (Json{{"attempt", 1}, {"sessionId", 1}, {"source", "mic"}, {"type", "reconnecting"}}) ||
        e == (Json{{"sessionId", 1}, {"source", "mic"}, {"type", "closed"}}))
        << e.dump();
  }
  // A second socket would mean that the announced reconnection was carried out although the start
  // had already failed.
  EXPECT_EQ(backend.websocket_sessions().size(), 1u);
  EXPECT_TRUE(f.state->current_ids.empty());
}

// Sends one message of each kind and compares the full list of events. The session's own id and
// source replace those in the message: sessionId 7 and "mic" arrive as 1 and "system". Of the five
// small messages from null to 42, just one comes through, as an event with nothing but id and
// source.
TEST(SpeechStream, ForwardsServiceMessages) {
  FakeBackend backend;
  WsScript script = ready_script();
  script.on_open = [](WsSession& s) {
    s.send_text(R"({"type":"ready"})");
    s.send_text(
        R"({"type":"transcript","transcript":"hi","isFinal":true,"source":"mic","sessionId":7})");
    s.send_text("null");
    s.send_text("[1,2]");
    s.send_text("not json");
    s.send_text(R"("text")");
    s.send_text("42");
    // Forwarded, a message this deep overflowed the stack: dropped like one that is not JSON.
    s.send_text(R"({"type":"transcript","words":)" + std::string(100000, '[') +
                std::string(100000, ']') + "}");
    // JSON in a binary message is read like text, and the invalid byte 0xff becomes U+FFFD.
    s.send_binary("{\"t\":\"a\xff\"}");
    // Larger than libsoup's default limit of 128 KiB.
    s.send_text(
        dump_compact(Json{{"type", "transcript"}, {"transcript", std::string(200 * 1024, 'w')}}));
    // The last message doubles as the end mark. Messages are handled in order, so once it has
    // arrived all earlier ones were either forwarded or dropped.
    s.send_text(R"({"type":"utteranceEnd"})");
  };
  backend.on_websocket(kPath, script);
  Fixture f(backend.base_url());
  EXPECT_EQ(f.start("system"), ok(1));
  ASSERT_TRUE(f.events->wait_for_type("utteranceEnd"));
  EXPECT_EQ(f.events->events(),
            (std::vector<Json>{
                {{"sessionId", 1}, {"source", "system"}, {"type", "ready"}},
                {{"isFinal", true},
                 {"sessionId", 1},
                 {"source", "system"},
                 {"transcript", "hi"},
                 {"type", "transcript"}},
                {{"sessionId", 1}, {"source", "system"}},
                {{"sessionId", 1}, {"source", "system"}, {"t", "a\xef\xbf\xbd"}},
                {{"sessionId", 1},
                 {"source", "system"},
                 {"transcript", std::string(200 * 1024, 'w')},
                 {"type", "transcript"}},
                {{"sessionId", 1}, {"source", "system"}, {"type", "utteranceEnd"}},
            }));
  stop_speech_streams(*f.state, std::nullopt);
}

// The service's text that is not UTF-8 reads as every other reply does (U+FFFD for each maximal
// invalid subpart), whatever the frame's length or fragments, and the socket stays open.
TEST(SpeechStream, TextThatIsNotUtf8IsRepairedAndTheSocketStays) {
  // Builds one unmasked server frame. 0x81 is a complete text message, 0x01 the first fragment of
  // one and 0x80 its final continuation. A length below 126 fits in the second byte; above that,
  // the byte is 126 (0x7e) and two bytes follow, high byte first. That covers payloads up to
  // 65,535 bytes.
  auto frame = [](unsigned char first, const std::string& payload) {
    std::string f(1, static_cast<char>(first));
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(payload.size()));
    } else {
      f += "\x7e";
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xff));
    }
    return f + payload;
  };
  // 6 + 300 + 1 + 2 = 309 bytes, long enough for the two-byte length, here 0x01 0x35.
  const std::string wide = "{\"t\":\"" + std::string(300, 'w') + "\xc0\"}";
  RawServer service([&](int fd) {
    answer_upgrade(fd, read_head(fd), "bearer");
    // All frames leave in one write, so the client must split them itself. 0xff is one invalid
    // part and the cut-off e2 82 another, giving two marks. ed a0 80 encodes a surrogate, so each
    // of its bytes is invalid alone, giving three. The repair has to work on the joined fragments.
    std::string frames = frame(0x81, R"({"type":"ready"})") +
                         frame(0x81, "{\"t\":\"b\xff\xe2\x82\"}") + frame(0x81, wide) +
                         // One message in two fragments, the invalid byte in the second.
                         frame(0x01, "{\"t\":\"c") + frame(0x80, "\xed\xa0\x80\"}") +
                         frame(0x81, R"({"type":"utteranceEnd"})");
    (void)!write(fd, frames.data(), frames.size());
    drain_until_closed(fd);
  });
  Fixture f(service.base_url());
  ASSERT_EQ(f.start("mic"), ok(1));
  ASSERT_TRUE(f.events->wait_for_type("utteranceEnd"));
  const std::string bad = "\xef\xbf\xbd";
  EXPECT_EQ(f.events->events(),
            (std::vector<Json>{
                {{"sessionId", 1}, {"source", "mic"}, {"type", "ready"}},
                {{"sessionId", 1}, {"source", "mic"}, {"t", "b" + bad + bad}},
                {{"sessionId", 1}, {"source", "mic"}, {"t", std::string(300, 'w') + bad}},
                {{"sessionId", 1}, {"source", "mic"}, {"t", "c" + bad + bad + bad}},
                {{"sessionId", 1}, {"source", "mic"}, {"type", "utteranceEnd"}},
            }));
  // Still the first socket: nothing closed, nothing reconnected.
  EXPECT_TRUE(f.state->sessions.count(AudioSource::Mic));
  stop_speech_streams(*f.state, std::nullopt);
  ASSERT_TRUE(f.events->wait_for_type("closed"));
  const auto events = f.events->events();
  // The five events from above and the "closed": no error and no reconnection came in between.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events.back(), (Json{{"sessionId", 1}, {"source", "mic"}, {"type", "closed"}}));
}

// What the service receives must match the chunks byte for byte and in order, with the dropped
// ones leaving no gap.
TEST(SpeechStream, AudioChunksInOrder) {
  FakeBackend backend;
  backend.on_websocket(kPath, ready_script());
  Fixture f(backend.base_url());
  // Before a session exists, chunks are lost.
  send_speech_audio(*f.state, "mic", base64_encode("early"));
  ASSERT_EQ(f.start("mic"), ok(1));
  std::vector<std::string> sent;
  for (int i = 0; i < 60; ++i) {
    // Each chunk is filled with its own number, so a swapped or lost one shows. Chunk 10 is a zero
    // byte followed by 639 bytes of value 10.
    std::string pcm(640, static_cast<char>(i));
    pcm[0] = static_cast<char>(i >> 8);
    sent.push_back(pcm);
    send_speech_audio(*f.state, "mic", base64_encode(pcm));
    // Put in mid-stream to show that odd input does not disturb the chunks around it. Two of the
    // three calls send nothing: "abc" is invalid, and "system" has no session. The null adds an
    // empty message, so 61 are expected in all.
    if (i == 10) {
      send_speech_audio(*f.state, "mic", "abc");  // not base64: dropped
      send_speech_audio(*f.state, "system", base64_encode("other source"));
      send_speech_audio(*f.state, "mic", nullptr);  // an empty binary message
      sent.push_back("");
    }
  }
  auto session = backend.wait_for_websocket(1);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->wait_for_messages(sent.size()));
  // Gives a message too many the time to arrive, so that the exact count below means something.
  std::this_thread::sleep_for(200ms);
  auto got = session->messages();
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(got[i].binary);
    EXPECT_EQ(got[i].data, sent[i]) << i;
  }
  stop_speech_streams(*f.state, std::nullopt);
}

// Both sources draw ids from one counter, and a replaced session's id is not used again: system
// gets 1, mic 2 and the new mic 3. Replacing mic leaves system's session alone.
TEST(SpeechStream, IdsAcrossSourcesAndReplacement) {
  FakeBackend backend;
  backend.on_websocket(kPath, ready_script());
  Fixture f(backend.base_url());
  EXPECT_EQ(f.start("system"), ok(1));
  EXPECT_EQ(f.start("mic"), ok(2));
  EXPECT_EQ(f.state->current_ids.at(AudioSource::System), 1u);
  EXPECT_EQ(f.state->current_ids.at(AudioSource::Mic), 2u);
  // A new start of "mic" stops session 2 first.
  EXPECT_EQ(f.start("mic"), ok(3));
  EXPECT_EQ(f.state->current_ids.at(AudioSource::Mic), 3u);
  auto second = backend.wait_for_websocket(2);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->wait_closed());
  EXPECT_EQ(second->messages().at(0).data, R"({"type":"CloseStream"})");
  // The replaced session's end names that session, so the page can tell it from the new one's
  // (the two sessions' events may interleave). A start may answer before its "ready" event
  // has been pushed, so wait for all three.
  ASSERT_TRUE(f.events->wait_for_type("ready", 3));
  ASSERT_TRUE(f.events->wait_for_type("closed"));
  // Ready of system, mic and the new mic: the new one's may come after the old one's end.
  ASSERT_TRUE(f.events->wait_for_type("ready", 3));
  // A multiset ignores the order, which may vary here, but still counts duplicates, so a second
  // "closed" for session 2 would fail. Keys are dumped in alphabetical order, as the expected
  // strings have them.
  std::multiset<std::string> mic;
  for (const Json& e : f.events->events()) {
    if (json_string_or_empty(e, "source") == "mic") mic.insert(e.dump());
  }
  EXPECT_EQ(mic, (std::multiset<std::string>{
                     R"({"sessionId":2,"source":"mic","type":"ready"})",
                     R"({"sessionId":3,"source":"mic","type":"ready"})",
                     R"({"sessionId":2,"source":"mic","type":"closed"})",
                 }));
  // Stopping everything closes "system" before "mic".
  stop_speech_streams(*f.state, std::nullopt);
  auto first = backend.wait_for_websocket(1);
  auto third = backend.wait_for_websocket(3);
  ASSERT_TRUE(first->wait_closed());
  ASSERT_TRUE(third->wait_closed());
  EXPECT_TRUE(f.state->sessions.empty());
  EXPECT_TRUE(f.state->current_ids.empty());
}

// A stop that arrives during the handshake cannot close a socket yet. The start has to notice it
// afterwards, answer "stopped" and close the socket it got.
TEST(SpeechStream, StopWhileConnectingAnswersStopped) {
  FakeBackend backend;
  WsScript script = ready_script();
  script.accept = [](const testing::RecordedRequest&) {
    std::this_thread::sleep_for(700ms);  // holds the handshake
    return 0;
  };
  backend.on_websocket(kPath, script);
  Fixture f(backend.base_url());
  Json reply;
  // The start blocks, so it needs its own thread. Its reply is read after join(), which makes the
  // write visible here.
  std::thread start([&] { reply = f.start("mic"); });
  // Without this wait the stop could run before the start has registered anything, and would then
  // have nothing to stop.
  ASSERT_TRUE(backend.wait_for_requests(1));
  stop_speech_streams(*f.state, AudioSource::Mic);
  start.join();
  EXPECT_EQ(reply, failure("stopped"));
  auto session = backend.wait_for_websocket(1);
  ASSERT_TRUE(session);
  // The held upgrade still goes through, so the socket does open; it must be closed again rather
  // than left behind.
  EXPECT_TRUE(session->wait_closed());
  EXPECT_TRUE(f.state->sessions.empty());
}

// Each socket says "ready" before it closes, yet the attempts run 1, 2, 3: with closes in such
// quick succession a "ready" does not start the count afresh. The first socket and three
// reconnections make four.
TEST(SpeechStream, ReconnectsThreeTimesThenCloses) {
  FakeBackend backend;
  WsScript script = ready_script();
  script.on_open = [](WsSession& s) {
    s.send_text(R"({"type":"ready"})");
    s.close(1000);
  };
  backend.on_websocket(kPath, script);
  Fixture f(backend.base_url());
  EXPECT_EQ(f.start("system"), ok(1));
  ASSERT_TRUE(f.events->wait_for_type("closed", 1));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(f.events->own_events(),
            (std::vector<Json>{
                {{"attempt", 1}, {"sessionId", 1}, {"source", "system"}, {"type", "reconnecting"}},
                {{"attempt", 2}, {"sessionId", 1}, {"source", "system"}, {"type", "reconnecting"}},
                {{"attempt", 3}, {"sessionId", 1}, {"source", "system"}, {"type", "reconnecting"}},
                {{"sessionId", 1}, {"source", "system"}, {"type", "closed"}},
            }));
  EXPECT_EQ(backend.websocket_sessions().size(), 4u);
  // The id stays the same across reconnections.
  EXPECT_EQ(f.state->current_ids.at(AudioSource::System), 1u);
}

// The stop comes while no socket is open, between the announced attempt and the attempt itself.
// The pending attempt must then give up quietly, without even a "closed" event.
TEST(SpeechStream, StopDuringBackOffOpensNothing) {
  FakeBackend backend;
  WsScript script = ready_script();
  script.on_open = [](WsSession& s) {
    s.send_text(R"({"type":"ready"})");
    s.close(1000);
  };
  backend.on_websocket(kPath, script);
  Fixture f(backend.base_url());
  EXPECT_EQ(f.start("mic"), ok(1));
  ASSERT_TRUE(f.events->wait_for_type("reconnecting"));
  stop_speech_streams(*f.state, AudioSource::Mic);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(f.events->own_events(),
            (std::vector<Json>{
                {{"attempt", 1}, {"sessionId", 1}, {"source", "mic"}, {"type", "reconnecting"}}}));
  // The original socket alone: the wait above was long enough for the first reconnection to have
  // shown.
  EXPECT_EQ(backend.websocket_sessions().size(), 1u);
}

TEST(SpeechStream, ReconnectRefusedReportsClosed) {
  FakeBackend backend;
  std::atomic<int> upgrades{0};
  WsScript script = ready_script();
  // The first upgrade is let through and later ones are refused with 402. The counter is atomic
  // because the script runs on the back end's side while the test goes on.
  script.accept = [&](const testing::RecordedRequest&) { return ++upgrades == 1 ? 0 : 402; };
  script.on_open = [](WsSession& s) {
    s.send_text(R"({"type":"ready"})");
    s.close(1000);
  };
  backend.on_websocket(kPath, script);
  Fixture f(backend.base_url());
  EXPECT_EQ(f.start("system"), ok(1));
  ASSERT_TRUE(f.events->wait_for_type("closed"));
  std::this_thread::sleep_for(300ms);
  // A refusal is final: no second attempt follows, and the page gets a plain "closed" without the
  // reason.
  EXPECT_EQ(f.events->own_events(),
            (std::vector<Json>{
                {{"attempt", 1}, {"sessionId", 1}, {"source", "system"}, {"type", "reconnecting"}},
                {{"sessionId", 1}, {"source", "system"}, {"type", "closed"}}}));
}

TEST(SpeechStream, ReconnectToAVanishedServerReportsTheError) {
  // Held by a pointer so that the server can be taken away in the middle of the test.
  auto server = std::make_unique<RawServer>([](int fd) {
    answer_upgrade(fd, read_head(fd), "bearer");
    // Two frames: a text of 16 bytes (0x10), the length of {"type":"ready"}, and an empty close
    // frame (0x88). The write leaves out the literal's terminating zero, which the client would
    // read as the start of another frame.
    const char frames[] = "\x81\x10{\"type\":\"ready\"}\x88\x00";
    (void)!write(fd, frames, sizeof frames - 1);
  });
  Fixture f(server->base_url());
  ASSERT_EQ(f.start("system"), ok(1));
  server.reset();  // the port refuses connections from now on
  ASSERT_TRUE(f.events->wait_for_type("error"));
  std::this_thread::sleep_for(300ms);
  const auto events = f.events->own_events();
  // A failed connection ends the session with "error" in place of "closed", after one attempt.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(
      events[0],
      (Json{{"attempt", 1}, {"sessionId", 1}, {"source", "system"}, {"type", "reconnecting"}}));
  EXPECT_NE(json_string_or_empty(events[1], "message").find("onnection refused"), std::string::npos)
      << events[1].dump();
  EXPECT_EQ(json_string_or_empty(events[1], "source"), "system");
}

TEST(SpeechStream, UnansweredCloseIsDropped) {
  // A service that upgrades, says "ready" and then ignores everything, the close included.
  std::mutex mutex;
  // Declared before the server so that it outlives the workers that append to it, which the
  // server's destructor joins.
  std::string received;
  RawServer deaf([&](int fd) {
    answer_upgrade(fd, read_head(fd), "bearer");
    const char frame[] = "\x81\x10{\"type\":\"ready\"}";
    (void)!write(fd, frame, sizeof frame - 1);
    char buf[4096];
    // Reads until the connection ends but never answers, so the client has to stop waiting for the
    // close reply by itself.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      std::lock_guard lock(mutex);
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  Fixture f(deaf.base_url());
  ASSERT_EQ(f.start("system"), ok(1));
  stop_speech_streams(*f.state, std::nullopt);
  // The limit is generous: the client's own wait for the reply has to end well within it.
  EXPECT_TRUE(f.events->wait_for_type("closed", 1, 15s));
  // Client frames: the masked text {"type":"CloseStream"}, then a close frame with no payload.
  std::lock_guard lock(mutex);
  // The text frame takes 2 header bytes, 4 mask bytes and 22 of payload, the close frame 2 and 4:
  // 34 in all. The lock is taken after the server was made, so it is released before the server's
  // destructor joins the workers that need it.
  ASSERT_GE(received.size(), 2u + 4 + 22 + 2 + 4);
  EXPECT_EQ(static_cast<unsigned char>(received[0]), 0x81);
  // The top bit says that the payload is masked, as every client frame must be; the rest is the
  // length.
  EXPECT_EQ(static_cast<unsigned char>(received[1]), 0x80 | 22);
  std::string text;
  // Bytes 2 to 5 are the mask and the payload starts at 6. Each byte is XORed with the mask byte
  // at its position modulo 4, so payload byte 5 uses received[3].
  for (int i = 0; i < 22; ++i) text.push_back(char(received[6 + i] ^ received[2 + i % 4]));
  EXPECT_EQ(text, R"({"type":"CloseStream"})");
  EXPECT_EQ(static_cast<unsigned char>(received[28]), 0x88);
  EXPECT_EQ(static_cast<unsigned char>(received[29]), 0x80);  // masked, length 0
  // Nothing follows the close frame, and neither message was sent twice.
  EXPECT_EQ(received.size(), 34u);
}

}  // namespace
}  // namespace vantrelo
