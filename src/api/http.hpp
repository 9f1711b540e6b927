#pragma once
// The HTTP transport under the back-end client, on libcurl.
//
// One HttpClient per purpose for the life of the process: it keeps a few idle transfer lanes
// (a multi handle with its easy handle) so connections to the back end stay open between
// requests. A request runs on the calling thread. It can be given a CancelSignal: setting the
// signal wakes the transfer at once and ends it as cancelled. Every transfer, redirects
// included, may only speak http and https.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/url.hpp"

namespace vantrelo {

class CancelSignal;

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  // Read with our own URL parser; what that parser reads is what is requested.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as given (POST)
  // Overall deadline for connecting, the response and its body; zero means none.
  std::chrono::milliseconds timeout{0};
  // Redirects may only lead to https (the first URL is the caller's to check).
  bool https_redirects_only = false;
  // End the transfer once the final response's headers have arrived: the body is not read.
  bool headers_only = false;
  // A body collected into HttpResponse::body longer than this ends the transfer with a
  // body_error; zero means no limit. Bodies handed to a BodyReader are the reader's to bound.
  std::size_t max_body_bytes = 0;
  // Exempt from the client's stall limit (a streamed answer may pause; the page can cancel it).
  bool may_stall = false;
  // Called once on the request's thread when the final response's headers have arrived,
  // before any body piece: its status and its Content-Length (nullopt when none was sent).
  std::function<void(long status, std::optional<std::uint64_t> content_length)> on_response;
};

// A redirect that is not followed: one that would send the request's body to another origin
// (307, 308), or one from https to http.
inline constexpr std::string_view kRedirectWithBodyText =
    "The server redirected the request to another site; it was not sent there again";
inline constexpr std::string_view kRedirectToHttpText =
    "The server redirected from https to http; the redirect was not followed";

enum class TransportErrorKind {
  kTimeout,  // any deadline, or the system's "timed out"
  kConnect,  // name resolution, refused or unreachable connection, TLS handshake
  kOther,
};

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::kOther;
  std::string description;  // the transport's own words
};

struct HttpResponse {
  long status = 0;
  std::string body;  // empty when the body went to a BodyReader
  // The body broke off after the headers had arrived.
  std::optional<TransportError> body_error;
};

struct HttpOutcome {
  bool cancelled = false;
  // No response arrived (set only when not cancelled).
  std::optional<TransportError> error;
  // Valid when neither cancelled nor error.
  HttpResponse response;

  bool has_response() const { return !cancelled && !error; }
};

// Receives the body of a 2xx response piece by piece as it arrives, on the request's thread;
// return false to stop the transfer (it then ends with a body_error). Bodies of other statuses
// are collected into HttpResponse::body instead.
using BodyReader = std::function<bool(std::string_view piece)>;

struct HttpClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{15000};  // TCP connect and TLS handshake together
  // A transfer that has moved no byte for this long ends as timed out, so a server that accepts
  // and never answers cannot hold a request without a deadline for ever; zero means never.
  std::chrono::seconds stall_timeout{60};
  // How long a kept connection may wait unused before it is closed. A connection the server
  // has closed (a back end that crashed or restarted) is closed at once; this bounds one that
  // died without a word (libcurl itself would not reuse it after 118 s).
  std::chrono::milliseconds idle_connection_limit{60000};
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return options_; }

  // Sends the request and waits for its outcome. With a cancel signal, setting it ends the
  // wait at once (also while a body is read). With a reader, 2xx bodies go to it.
  HttpOutcome send(const HttpRequest& request, const CancelSignal* cancel = nullptr,
                   const BodyReader& reader = nullptr);

  struct Lane;

 private:
  std::unique_ptr<Lane> take_lane();
  void give_back(std::unique_ptr<Lane> lane);
  // The watcher of the idle lanes: closes a lane whose connection the server closed (or that
  // has been idle for the idle connection limit), so no dead connection stays in the pool.
  void watch_idle_lanes();
  void wake_watcher();

  HttpClientOptions options_;
  std::mutex lanes_lock_;
  std::vector<std::unique_ptr<Lane>> idle_;
  // Guarded by lanes_lock_.
  bool stopping_ = false;
  std::thread watcher_;
  int wake_fd_ = -1;  // an eventfd: the set of idle lanes changed, or the client is going
};

// libcurl's global set-up, once per process; an error text when it fails.
Status init_http_library();

}  // namespace vantrelo
