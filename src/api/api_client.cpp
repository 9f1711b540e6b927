/*
 * Turns back-end calls into a JSON value or one line of error text. An authorised call takes a
 * snapshot of base URL and token, has the token checked and added as a header, sends the request
 * through the shared HttpClient, and has the response read into JSON. The update manifest takes a
 * separate path: it needs no token and reads its reply more strictly. Transport failures from both
 * paths go through the same wording functions.
 */
#include "api/api_client.hpp"

#include "config/config_store.hpp"
#include "context/app_context.hpp"
#include "token/token_store.hpp"

namespace vantrelo {

namespace {

// `request` goes to the access's base URL + `path`, with its token.
Result<Json> authorised_request(const ApiClient& client, const ServerAccess& access,
                                std::string_view path, HttpRequest request) {
  request.url = access.base_url + std::string(path);
  if (auto st = add_bearer_token(access, request); !st) return fail(st.error());
  // Blocks until the transfer ends; libcurl reads the body straight from `request`, which
  // therefore has to stay alive and unchanged until then.
  HttpOutcome outcome = client.http().send(request);
  if (!outcome.has_response()) return fail(describe_outcome_error(outcome));
  return read_api_response(outcome.response);
}

}  // namespace

std::string api_user_agent() {
  return std::string(kProductName) + "-GTK/" + std::string(APP_VERSION);
}

// The accessors dereference these pointers unchecked, so none may be null; build_api_client
// refuses null stores before it gets here.
ApiClient::ApiClient(std::shared_ptr<HttpClient> http, std::shared_ptr<ConfigStore> config,
                     std::shared_ptr<TokenStore> tokens)
    : http_(std::move(http)), config_(std::move(config)), tokens_(std::move(tokens)) {}

Result<std::shared_ptr<ApiClient>> build_api_client(std::shared_ptr<ConfigStore> config,
                                                    std::shared_ptr<TokenStore> tokens) {
  // Checked here because HttpClient's constructor discards the result of the same initialisation.
  if (auto st = init_http_library(); !st) return fail("http client " + st.error());
  if (!config || !tokens) return fail("http client: missing configuration or token store");
  auto http = std::make_shared<HttpClient>(HttpClientOptions{api_user_agent(), kConnectTimeout});
  return std::make_shared<ApiClient>(std::move(http), std::move(config), std::move(tokens));
}

bool is_sendable_token(std::string_view token) {
  if (token.size() > kMaxTokenBytes) return false;
  // The bytes are read as unsigned: with a signed char, those from 0x80 up would be negative, fall
  // below 0x20 and be refused.
  for (unsigned char c : token) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string ApiClient::url(std::string_view path) const {
  return resolve_server_url(*config_) + std::string(path);
}

Result<ServerAccess> ApiClient::server_access() const {
  ServerAccess access{resolve_server_url(*config_), tokens_->get_token()};
  // An empty token has to be stopped here, since is_sendable_token accepts one.
  if (access.base_url.empty() || access.token.empty()) return fail(std::string(kNotConfiguredText));
  return access;
}

Status add_bearer_token(const ServerAccess& access, HttpRequest& request) {
  if (!is_sendable_token(access.token)) return fail(std::string(kBadTokenText));
  request.headers.emplace_back("authorization", "Bearer " + access.token);
  return {};
}

HttpRequest json_post_request(std::string url, const Json& body, std::size_t max_reply_bytes) {
  HttpRequest request;
  request.max_body_bytes = max_reply_bytes;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("content-type", "application/json");
  request.body = dump_compact(body);
  return request;
}

Result<Json> api_get(const ApiClient& client, std::string_view path, std::size_t max_reply_bytes) {
  auto access = client.server_access();
  if (!access) return fail(access.error());
  HttpRequest request;
  request.max_body_bytes = max_reply_bytes;
  return authorised_request(client, *access, path, std::move(request));
}

Result<Json> api_post(const ApiClient& client, std::string_view path, const Json& body,
                      std::size_t max_reply_bytes) {
  auto access = client.server_access();
  if (!access) return fail(access.error());
  // The URL starts empty because authorised_request sets it from the same snapshot that supplies
  // the token.
  return authorised_request(client, *access, path, json_post_request({}, body, max_reply_bytes));
}

Result<Json> read_api_response(const HttpResponse& response) {
  const bool success = response.status >= 200 && response.status <= 299;
  // A cut-off success must not pass for a complete (empty) one.
  if (success && response.body_error) return fail(describe_network_error(*response.body_error));
  // Stays {} when the body is cut off or is not JSON, so an error status still gets a message: a
  // 502 with an HTML page ends as "HTTP 502".
  Json value = Json::object();
  if (!response.body_error) {
    if (auto parsed = parse_reply_json(response.body)) {
      value = std::move(*parsed);
    } else if (success && json_nesting_exceeds(response.body)) {
      // Not a reply that merely is not JSON (which reads as {}): one we refuse to read.
      return fail(std::string(kReplyTooDeepText));
    }
  }
  if (success) return value;
  if (auto text = json_string(value, "error")) return fail(*text);
  return fail("HTTP " + std::to_string(response.status));
}

std::string describe_network_error(const TransportError& error) {
  switch (error.kind) {
    case TransportErrorKind::kTimeout:
      return std::string(kTimeoutText);
    case TransportErrorKind::kConnect:
      return std::string(kUnreachableText);
    case TransportErrorKind::kOther:
      break;
  }
  // Carries libcurl's message or one of the client's own, such as "The server's reply is larger
  // than 1 MB" for a limit of 1048576 bytes.
  return error.description;
}

std::string describe_outcome_error(const HttpOutcome& outcome) {
  // Tested first, as a cancelled send may carry no error to describe.
  if (outcome.cancelled) return "cancelled";
  if (outcome.error) return describe_network_error(*outcome.error);
  return {};
}

Result<Json> fetch_update_manifest(const ApiClient& client) {
  HttpRequest request;
  request.url = client.url("/downloads/latest.json");
  request.timeout = kShortRequestTimeout;
  request.max_body_bytes = kSmallReplyBytes;
  HttpOutcome outcome = client.http().send(request);
  if (!outcome.has_response()) return fail(describe_outcome_error(outcome));
  const HttpResponse& response = outcome.response;
  if (response.status < 200 || response.status > 299)
    return fail("HTTP " + std::to_string(response.status));
  if (response.body_error) return fail(describe_network_error(*response.body_error));
  // Unlike in read_api_response, a 2xx body that does not parse is a failure here, reported in the
  // parser's words.
  std::string error;
  if (std::optional<Json> manifest = parse_reply_json(response.body, kMaxJsonDepth, &error))
    return std::move(*manifest);
  return fail(error);
}

}  // namespace vantrelo
