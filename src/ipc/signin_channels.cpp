// Channels of signing in and out: password sign-in, a pasted token, the account, password
// reset, the server checks, and Google sign-in through the browser.
#include <string>

#include "api/api_client.hpp"
#include "api/http.hpp"
#include "app/app_state.hpp"
#include "config/config_store.hpp"
#include "google/google_signin.hpp"
#include "ipc/channel_table.hpp"
#include "ipc/replies.hpp"
#include "token/token_store.hpp"
#include "util/text.hpp"

namespace vantrelo {

Result<Json> handle_save_token(const Json& payload, AppState& app);

namespace {

constexpr std::string_view kPasteTokenText = "Paste your access token.";
constexpr std::string_view kServerRequiredText = "Server URL is required";
// Far more than any answer to the Google availability probe.
constexpr std::size_t kMaxRegistrationReplyBytes = 64 * 1024;

// Sends a request without the authorisation header and reads the answer as the back end's.
Result<Json> send_unauthorised(AppState& app, const HttpRequest& request) {
  HttpOutcome outcome = app.api->http().send(request);
  if (!outcome.has_response()) return fail(describe_outcome_error(outcome));
  return read_api_response(outcome.response);
}

void store_sign_in(AppState& app, const std::string& server, const std::string& token) {
  set_config_value(*app.config, "serverUrl", server);
  set_config_value(*app.config, "serverUrlUnlocked", false);
  app.token->set_token(token);
}

Json login(CallContext& call) {
  AppState& app = *call.app;
  Result<std::string> server = validate_server_url(json_string_or_empty(call.payload, "serverUrl"));
  if (!server) return fail_reply(server.error());
  Json body = {{"email", json_string_or_empty(call.payload, "email")},
               {"password", json_string_or_empty(call.payload, "password")}};
  Result<Json> reply = send_unauthorised(app, json_post_request(*server + "/v1/login", body));
  if (!reply) return fail_reply(reply.error());
  std::optional<std::string> token = json_string(*reply, "token");
  if (!token || token->empty()) return fail_reply(kNoTokenIssuedText);
  if (!is_sendable_token(*token)) return fail_reply(kUnusableTokenIssuedText);
  store_sign_in(app, *server, *token);
  Json user = std::move(*reply);
  user.erase("token");  // the token never reaches the page
  return Json{{"success", true}, {"user", std::move(user)}};
}

Json sign_out(CallContext& call) {
  AppState& app = *call.app;
  app.token->set_token("");
  remove_config_value(*app.config, "serverUrl");
  set_config_value(*app.config, "serverUrlUnlocked", true);
  return Json{{"success", true}};
}

Json me(CallContext& call) {
  Result<Json> user = api_get(*call.app->api, "/v1/me");
  if (!user) return fail_reply(user.error());
  return Json{{"success", true}, {"user", std::move(*user)}};
}

Json forgot_password(CallContext& call) {
  std::string typed = json_string_or_empty(call.payload, "serverUrl");
  while (!typed.empty() && typed.back() == '/') typed.pop_back();
  if (typed.empty()) return fail_reply(kServerRequiredText);
  // The same check as sign-in: nothing but http(s) is ever requested.
  Result<std::string> server = validate_server_url(typed);
  if (!server) return fail_reply(server.error());
  Json body = {{"email", json_string_or_empty(call.payload, "email")}};
  Result<Json> reply =
      send_unauthorised(*call.app, json_post_request(*server + "/v1/password/forgot", body));
  if (!reply) return fail_reply(reply.error());
  return Json{{"success", true}};
}

Json google_available(CallContext& call) {
  Result<std::string> server = validate_server_url(json_string_or_empty(call.payload, "serverUrl"));
  if (!server) return Json{{"available", false}};
  HttpRequest request;
  request.url = *server + "/v1/registration";
  // A probe: bounded like the other probes, so a silent or endless server cannot hold it.
  request.timeout = kShortRequestTimeout;
  request.max_body_bytes = kMaxRegistrationReplyBytes;
  HttpOutcome outcome = call.app->api->http().send(request);
  if (!outcome.has_response() || outcome.response.body_error) return Json{{"available", false}};
  std::optional<Json> body = parse_reply_json(outcome.response.body);
  return Json{{"available", body && json_true(*body, "google")}};
}

Json check_server(CallContext& call) {
  std::string base = call.app->api->url();
  if (base.empty()) return Json{{"ok", false}};
  HttpRequest request;
  request.url = base + "/health";
  request.timeout = kShortRequestTimeout;
  request.headers_only = true;  // the status is the answer; the body is never read
  HttpOutcome outcome = call.app->api->http().send(request);
  bool ok =
      outcome.has_response() && outcome.response.status >= 200 && outcome.response.status <= 299;
  return Json{{"ok", ok}};
}

}  // namespace

Result<Json> handle_save_token(const Json& payload, AppState& app) {
  Result<std::string> server = validate_server_url(json_string_or_empty(payload, "serverUrl"));
  if (!server) return fail(server.error());
  std::string token = trim(json_string_or_empty(payload, "token"));
  if (token.empty()) return fail(std::string(kPasteTokenText));
  // Refused now, with the text a request would give, rather than stored and failing later.
  if (!is_sendable_token(token)) return fail(std::string(kBadTokenText));
  store_sign_in(app, *server, token);
  return Json{{"success", true}};
}

void add_signin_channels(ChannelTable& table) {
  table.add("vantrelo:login", login);
  table.add("vantrelo:saveToken", [](CallContext& call) -> Json {
    Result<Json> reply = handle_save_token(call.payload, *call.app);
    return reply ? std::move(*reply) : fail_reply(reply.error());
  });
  table.add("vantrelo:signOut", sign_out);
  table.add("vantrelo:me", me);
  table.add("vantrelo:forgotPassword", forgot_password);
  table.add("vantrelo:googleAvailable", google_available);
  table.add("vantrelo:checkServer", check_server);
  table.add("vantrelo:loginGoogle", [](CallContext& call) -> Json {
    Result<Json> reply = login_google(*call.app, call.payload, call.caller);
    return reply ? std::move(*reply) : fail_reply(reply.error());
  });
  table.add("vantrelo:cancelGoogle", [](CallContext&) -> Json {
    cancel_google_sign_in();
    return nullptr;
  });
}

}  // namespace vantrelo
