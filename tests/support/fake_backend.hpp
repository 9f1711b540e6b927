#pragma once
// A scripted back end that speaks real HTTP (and WebSocket) on 127.0.0.1, for tests.
//
// A libsoup SoupServer runs in a thread of its own with its own GMainContext. Each test scripts
// the replies per method and path, and every request is recorded (method, path, query, headers
// with lower-case names, body). Replies can be whole (JSON, HTML, text, empty), streamed in
// pieces with pauses, held open until the client goes away, cut off in the middle of the body,
// or never answered at all. WebSocket upgrades are served by scripted sessions.
//
//   FakeBackend backend;                                  // http://127.0.0.1:<free port>
//   backend.on("GET", "/v1/me", Reply::json(200, {{"email", "a@b.c"}}));
//   backend.on("POST", "/v1/ask", Reply::stream()
//                                     .write(sse_line({{"type", "chunk"}, {"text", "Hel"}}))
//                                     .pause(std::chrono::milliseconds(20))
//                                     .write("data: {\"type\":\"chunk\",\"te")  // split anywhere
//                                     .write("xt\":\"lo\"}\r\n")
//                                     .hold());                              // until client leaves
//   ... run the client against backend.base_url() ...
//   auto reqs = backend.requests();  // reqs[0].method, .path, .header("authorization"), .json()
//
// Routes not scripted answer 404 with {"error": "not found"}. Handlers and WebSocket callbacks
// run on the server's thread; everything else may be called from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/wait.hpp"
#include "util/json.hpp"

namespace vantrelo::testing {

using Millis = std::chrono::milliseconds;

// One request as the server received it.
struct RecordedRequest {
  std::size_t index = 0;  // position in the server's request log
  std::string method;
  std::string path;                                          // without the query
  std::string query;                                         // without "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;

  // The first header of that name (any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
  // The body parsed as JSON (nullopt when it is not JSON).
  std::optional<Json> json() const;
};

// What the server does with one request.
class Reply {
 public:
  // Whole replies.
  static Reply json(int status, const Json& body);
  static Reply html(int status, std::string body);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply empty(int status);
  static Reply redirect(int status, std::string location);
  // A chunked reply whose body is made of the steps below; it ends after the last step unless
  // that step is hold() or cut().
  static Reply stream(int status = 200, std::string content_type = "text/event-stream");
  // Read the request and never send a byte back (the connection stays open).
  static Reply never();

  Reply& header(std::string name, std::string value);

  // Steps of a streamed body, run in order.
  Reply& write(std::string bytes);  // one piece, flushed before the next step
  // The bytes in pieces of `piece` bytes (the last one shorter), with `gap` between them.
  Reply& write_pieces(std::string_view bytes, std::size_t piece, Millis gap = Millis(0));
  Reply& pause(Millis duration);
  Reply& wait_signal(std::string name);  // until FakeBackend::signal(name) (or it was given)
  Reply& hold();                         // keep the connection open until the client leaves
  Reply& cut();                          // close the connection in the middle of the body

  // Internals, read by the server.
  struct Step {
    enum Kind { kWrite, kPause, kWaitSignal, kHold, kCut } kind;
    std::string data;  // bytes for kWrite, the signal name for kWaitSignal
    Millis duration{0};
  };
  enum class Mode { kWhole, kStream, kNever };
  Mode mode() const { return mode_; }
  int status() const { return status_; }
  const std::string& content_type() const { return content_type_; }
  const std::string& body() const { return body_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::vector<Step>& steps() const { return steps_; }

 private:
  Mode mode_ = Mode::kWhole;
  int status_ = 200;
  std::string content_type_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<Step> steps_;
};

// One "data: " line of the answer stream: "data: " + compact JSON + eol.
std::string sse_line(const Json& event, std::string_view eol = "\n");
// "data: [DONE]" + eol.
std::string sse_done(std::string_view eol = "\n");

using Handler = std::function<Reply(const RecordedRequest&)>;

// One message of a WebSocket session.
struct WsMessage {
  bool binary = false;
  std::string data;
};

// The server side of one WebSocket connection. Thread-safe; sends run on the server's thread.
class WsSession {
 public:
  const RecordedRequest& request() const { return request_; }  // the upgrade request
  std::string protocol() const;                                // the sub-protocol chosen

  void send_text(std::string text);
  void send_binary(std::string bytes);
  void close(int code = 1000, std::string reason = "");

  std::vector<WsMessage> messages() const;  // received from the client, in order
  bool wait_for_messages(std::size_t count, Millis timeout = test_time_left()) const;
  bool closed() const;
  int close_code() const;  // the code the client closed with (0 while open)
  bool wait_closed(Millis timeout = test_time_left()) const;

  struct State;
  explicit WsSession(std::shared_ptr<State> state, RecordedRequest request);

 private:
  std::shared_ptr<State> state_;
  RecordedRequest request_;
};

// How a WebSocket path behaves.
struct WsScript {
  // Sub-protocols the server accepts; it picks the first one the client offers that is in this
  // list and echoes it. Empty: accept any offer and echo none.
  std::vector<std::string> protocols;
  // Called before the upgrade; a status other than 0 rejects the handshake with that status.
  std::function<int(const RecordedRequest&)> accept;
  std::function<void(WsSession&)> on_open;
  std::function<void(WsSession&, const WsMessage&)> on_message;
  std::function<void(WsSession&, int code)> on_closed;
};

struct FakeBackendOptions {
  // PEM files of a certificate and its key: serve HTTPS (base_url() starts with "https://").
  std::string tls_cert_file{};
  std::string tls_key_file{};
  // 0: a free port.
  std::uint16_t port = 0;
};

class FakeBackend {
 public:
  FakeBackend();
  explicit FakeBackend(FakeBackendOptions options);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT", no trailing "/"
  std::string ws_url() const;    // "ws://127.0.0.1:PORT"

  // Scripting; a later call for the same method and path replaces the earlier one.
  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, Handler handler);
  void on_websocket(std::string path, WsScript script);
  // Answers every request that matches no route (instead of the 404).
  void on_any(Handler handler);

  // Releases every wait_signal(name) step, now and later.
  void signal(const std::string& name);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t request_count() const;
  bool wait_for_requests(std::size_t count, Millis timeout = test_time_left()) const;
  // Whether the client of request `index` (a held, streamed or never answered reply) has
  // closed its connection.
  bool client_gone(std::size_t index) const;
  bool wait_client_gone(std::size_t index, Millis timeout = test_time_left()) const;

  std::vector<std::shared_ptr<WsSession>> websocket_sessions() const;
  // The count-th session (1-based) once it is open, or nullptr after the timeout.
  std::shared_ptr<WsSession> wait_for_websocket(std::size_t count = 1,
                                                Millis timeout = test_time_left()) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A self-signed certificate and key for 127.0.0.1, made with the openssl command in a fresh
// directory that is removed with the object.
class SelfSignedCert {
 public:
  SelfSignedCert();
  ~SelfSignedCert();
  SelfSignedCert(const SelfSignedCert&) = delete;
  SelfSignedCert& operator=(const SelfSignedCert&) = delete;
  bool ok() const { return ok_; }
  const std::string& cert_file() const { return cert_; }
  const std::string& key_file() const { return key_; }

 private:
  std::string dir_, cert_, key_;
  bool ok_ = false;
};

}  // namespace vantrelo::testing
