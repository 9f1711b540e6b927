// vantrelo-fake-backend: the try-it back end on 127.0.0.1, for using the program without the
// real service (try_backend.hpp says what it answers).
//
//   vantrelo-fake-backend [--port N] [--token T] [--update-file PATH [--update-version V]]
//
// The base URL is printed on the first line of standard output, then the token; each request
// is logged on standard error as its method and path (never its headers or body).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "fake_backend/try_backend.hpp"

using namespace vantrelo::testing;

namespace {

volatile std::sig_atomic_t g_stop = 0;

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--port N] [--token T] [--update-file PATH [--update-version V]]\n"
               "  --port N            listen on 127.0.0.1:N (default: a free port)\n"
               "  --token T           the access token every sign-in gets (default: dev-token)\n"
               "  --update-file PATH  publish PATH as the update for this machine\n"
               "  --update-version V  the version the update manifest publishes\n",
               program);
  return 2;
}

bool parse_port(const char* text, std::uint16_t& port) {
  const std::size_t n = std::strlen(text);
  if (n == 0 || n > 5 || std::strspn(text, "0123456789") != n) return false;
  const long value = std::strtol(text, nullptr, 10);
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  FakeBackendOptions server;
  TryBackendOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      if (!parse_port(argv[++i], server.port)) return usage(argv[0]);
    } else if (arg == "--token" && has_value && argv[i + 1][0] != '\0') {
      options.token = argv[++i];
    } else if (arg == "--update-file" && has_value) {
      options.update_file = argv[++i];
    } else if (arg == "--update-version" && has_value) {
      options.update_version = argv[++i];
    } else {
      return usage(argv[0]);
    }
  }

  try {
    FakeBackend backend(server);
    serve_try_backend(backend, options);
    std::printf("%s\n", backend.base_url().c_str());
    std::printf("token: %s\n", options.token.c_str());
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
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
