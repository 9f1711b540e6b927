#pragma once
// The back-end client: one HTTP client for the whole process, with the product's user agent and
// connect timeout, and the stores it reads the base URL and the token from afresh for every
// request (a new server URL or token takes effect on the next request).
//
// Every operation gives a JSON value or one line of text for the user.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "api/http.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace vantrelo {

class ConfigStore;
class TokenStore;

inline constexpr std::string_view kNotConfiguredText =
    "Server not configured \xE2\x80\x94 open Setup and enter the server URL and token.";
inline constexpr std::string_view kTimeoutText = "The server did not answer in time";
inline constexpr std::string_view kUnreachableText = "Could not reach the server";
// A token that would break the header it travels in, or that no server takes in a header, is
// never sent.
inline constexpr std::size_t kMaxTokenBytes = 16 * 1024;
inline constexpr std::string_view kBadTokenText =
    "The stored token cannot be sent (it holds control characters or is longer than 16 KB). "
    "Sign in again.";

// A reply nested deeper than any JSON we read (kMaxJsonDepth).
inline constexpr std::string_view kReplyTooDeepText = "The server's reply is nested too deeply";

// Bounds of a reply's body by its kind; a larger one fails with "The server's reply is larger
// than ...". Account, sign-in, model and probe replies are small; fetched pages, tidied and
// summarised texts, parsed résumés and files, and transcriptions are documents.
inline constexpr std::size_t kSmallReplyBytes = 1u << 20;
inline constexpr std::size_t kDocumentReplyBytes = 32u << 20;

// Requests with a deadline of their own (health probe, update manifest, speech probe).
inline constexpr std::chrono::milliseconds kShortRequestTimeout{8000};
inline constexpr std::chrono::milliseconds kConnectTimeout{15000};

// "Vantrelo-GTK/<version>".
std::string api_user_agent();

// What one request to the back end goes out with, each read once: the base URL and the token.
struct ServerAccess {
  std::string base_url;
  std::string token;
};

class ApiClient {
 public:
  ApiClient(std::shared_ptr<HttpClient> http, std::shared_ptr<ConfigStore> config,
            std::shared_ptr<TokenStore> tokens);

  HttpClient& http() const { return *http_; }
  ConfigStore& config() const { return *config_; }
  TokenStore& tokens() const { return *tokens_; }

  // The base URL, read now (the setting "serverUrl", else VANTRELO_SERVER_URL, else the
  // built-in default; "" when none is set), followed by `path`.
  std::string url(std::string_view path = {}) const;
  // The base URL and the token, each read once, when both are set; else kNotConfiguredText.
  Result<ServerAccess> server_access() const;

 private:
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<ConfigStore> config_;
  std::shared_ptr<TokenStore> tokens_;
};

// Builds the client; the error text starts with "http client".
Result<std::shared_ptr<ApiClient>> build_api_client(std::shared_ptr<ConfigStore> config,
                                                    std::shared_ptr<TokenStore> tokens);

// Whether the token can travel in a header: no control characters (C0 or DEL), at most
// kMaxTokenBytes long.
bool is_sendable_token(std::string_view token);
// Adds "authorization: Bearer <token>" with the access's token. Fails with kBadTokenText for a
// token that is not sendable.
Status add_bearer_token(const ServerAccess& access, HttpRequest& request);

// Authorised GET / POST (compact JSON body) of base URL + path; a reply body larger than
// max_reply_bytes is a failure.
Result<Json> api_get(const ApiClient& client, std::string_view path,
                     std::size_t max_reply_bytes = kSmallReplyBytes);
Result<Json> api_post(const ApiClient& client, std::string_view path, const Json& body,
                      std::size_t max_reply_bytes = kSmallReplyBytes);

// The JSON value of a response whose headers have arrived, or the error text: the body's string
// "error" for a non-2xx status, else "HTTP <status>". A 2xx body that is not JSON reads as {};
// a 2xx body that broke off is a transport failure.
Result<Json> read_api_response(const HttpResponse& response);
// The text for the user: kTimeoutText, kUnreachableText, or the transport's own words.
std::string describe_network_error(const TransportError& error);
// Same for a whole outcome without a response (cancelled reads "cancelled").
std::string describe_outcome_error(const HttpOutcome& outcome);

// The update manifest: GET base URL + "/downloads/latest.json", no token, 8 s overall.
Result<Json> fetch_update_manifest(const ApiClient& client);

// A POST request of `body` as compact JSON with "content-type: application/json", its reply
// bounded to max_reply_bytes.
HttpRequest json_post_request(std::string url, const Json& body,
                              std::size_t max_reply_bytes = kSmallReplyBytes);

}  // namespace vantrelo
