// vantrelo-fake-backend: a plausible back end on 127.0.0.1 for trying the program by hand.
//
//   vantrelo-fake-backend [--port N] [--token T]
//
// Any e-mail and password sign in and get the token T (default "dev-token"); "/v1/me",
// "/v1/models" and "/v1/ask" want that token. "/v1/ask" streams the question back in small
// pieces. The base URL is printed on the first line of standard output.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/fake_backend.hpp"
#include "util/text.hpp"

using namespace vantrelo;
using namespace vantrelo::testing;

namespace {

volatile std::sig_atomic_t g_stop = 0;

bool authorised(const RecordedRequest& req, const std::string& token) {
  return req.header("authorization") == "Bearer " + token;
}

Reply unauthorised() { return Reply::json(401, Json{{"error", "Invalid or expired token"}}); }

}  // namespace

int main(int argc, char** argv) {
  FakeBackendOptions options;
  std::string token = "dev-token";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--port") && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--token") && i + 1 < argc) {
      token = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--token T]\n", argv[0]);
      return 2;
    }
  }

  FakeBackend backend(options);
  const Json user = {{"email", "dev@example.test"}, {"name", "Dev User"}, {"plan", "local"}};

  backend.on("GET", "/health", Reply::json(200, Json{{"ok", true}}));
  backend.on("GET", "/v1/registration", Reply::json(200, Json{{"google", false}}));
  backend.on("POST", "/v1/login", [&](const RecordedRequest& req) {
    const auto body = req.json();
    if (!body || !body->is_object() || json_string_or_empty(*body, "email").empty()) {
      return Reply::json(400, Json{{"error", "E-mail and password are required"}});
    }
    Json reply = user;
    reply["email"] = json_string_or_empty(*body, "email");
    reply["token"] = token;
    return Reply::json(200, reply);
  });
  backend.on("POST", "/v1/password/forgot", Reply::json(200, Json{{"ok", true}}));
  backend.on("GET", "/v1/me", [&](const RecordedRequest& req) {
    return authorised(req, token) ? Reply::json(200, user) : unauthorised();
  });
  backend.on("GET", "/v1/models", [&](const RecordedRequest& req) {
    if (!authorised(req, token)) return unauthorised();
    return Reply::json(
        200, Json{{"models", Json::array({Json{{"id", "echo-small"}, {"name", "Echo small"}},
                                          Json{{"id", "echo-large"}, {"name", "Echo large"}}})},
                  {"default", "echo-small"}});
  });
  backend.on("POST", "/v1/models/probe", [&](const RecordedRequest& req) {
    return authorised(req, token) ? Reply::json(200, Json{{"ok", true}}) : unauthorised();
  });
  backend.on("POST", "/v1/ask", [&](const RecordedRequest& req) {
    if (!authorised(req, token)) return unauthorised();
    const auto body = req.json();
    std::string question = body ? json_string_or_empty(*body, "question") : "";
    const std::string mode = body ? json_string_or_empty(*body, "chatMode") : "";
    std::string answer = "You asked (" + mode + "): " + (question.empty() ? "(nothing)" : question);
    Reply reply = Reply::stream();
    // Word by word, so the overlay shows text arriving.
    std::size_t at = 0;
    while (at < answer.size()) {
      std::size_t end = answer.find(' ', at + 1);
      if (end == std::string::npos) end = answer.size();
      reply.write(sse_line(Json{{"type", "chunk"}, {"text", answer.substr(at, end - at)}}))
          .pause(Millis(40));
      at = end;
    }
    reply
        .write(sse_line(
            Json{{"type", "done"},
                 {"model", "echo-small"},
                 {"usage", {{"inputTokens", question.size()}, {"outputTokens", answer.size()}}}}))
        .write(sse_done());
    return reply;
  });

  std::printf("%s\n", backend.base_url().c_str());
  std::printf("token: %s\n", token.c_str());
  std::fflush(stdout);

  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::size_t seen = 0;
  while (!g_stop) {
    std::this_thread::sleep_for(Millis(100));
    const auto reqs = backend.requests();
    for (; seen < reqs.size(); ++seen) {
      std::fprintf(stderr, "%s %s\n", reqs[seen].method.c_str(), reqs[seen].path.c_str());
    }
  }
  return 0;
}
