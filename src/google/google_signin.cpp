/*
 * Signs the user in through the system browser: a listening socket on the loopback address waits
 * for the browser's request that carries a code, and the code is then exchanged for a token at the
 * server. The steps run in a fixed order: check the server address, open the listener, take a new
 * generation, open the browser, wait, redeem, save. The wait polls the socket, and a visitor is
 * either answered and forgotten or ends it with a code or an error. The nonce ties a visitor to
 * this attempt, and the global generation counter lets another thread end the wait.
 */
#include "google/google_signin.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include <openssl/crypto.h>

#include "api/api_client.hpp"
#include "app/app_state.hpp"
#include "autostart/opener.hpp"
#include "config/config_store.hpp"
#include "token/token_store.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "windows/windows.hpp"

namespace vantrelo {

namespace {

// Number of the newest sign-in attempt. Starting and cancelling both raise it, so either one ends
// a wait that still holds an older number: from 0, a start gives 1, a cancel makes it 2, and the
// waiter holding 1 gives up at its next check.
std::atomic<std::uint64_t> g_generation{0};

constexpr std::string_view kNotFoundResponse =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::size_t kMaxRequestBytes = 8192;
constexpr int kReadTimeoutSeconds = 5;

std::string system_text(int err) { return std::strerror(err); }

// Accept errors after which the listener is still fine: an interrupted call, and a visitor
// that went away (or a network error of its connection) before we took it.
bool is_transient_accept_error(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a browser that closed the connection would raise SIGPIPE,
    // which by default ends the process. send() may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the browser went away: nothing to do about it
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One read of the request, at most 8192 bytes; a failure counts as nothing read.
std::string read_request(int fd) {
  std::string buf(kMaxRequestBytes, '\0');
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // A closed connection, a failed read and a timeout all give an empty string, which has no
    // request target and is therefore answered with the 404.
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }
}

// The request target: the second white-space separated part of the first line.
std::optional<std::string> request_target(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string> parts;
  std::string current;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t start = i;
    char32_t c = next_char(line, i);
    if (is_white_space(c)) {
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current.append(line.substr(start, i - start));
    }
    if (parts.size() >= 2) break;
  }
  // Text is left here when the line ends right after a part, so "GET /?code=x" without a version
  // still gives its target. After the break above, `current` is empty.
  if (!current.empty()) parts.push_back(std::move(current));
  if (parts.size() < 2) return std::nullopt;
  return parts[1];
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: "+" is a space, "%XX" a byte (other "%" stay as they
// are), and the bytes are read as UTF-8 with U+FFFD for invalid sequences.
std::string form_decode(std::string_view s) {
  std::string bytes;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      // Both digits must lie inside the text: in "a%4" the "%" is kept as it is, while "%41"
      // becomes "A" and the index moves past the digits.
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return repair_utf8(bytes);
}

struct CallbackQuery {
  std::optional<std::string> nonce, error, code;
};

CallbackQuery parse_callback_query(std::string_view query) {
  CallbackQuery q;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // The pair is split before it is decoded, so an encoded "%26" or "%3D" stays part of its
    // value. A pair without "=" gets an empty value.
    std::size_t eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    std::optional<std::string>* slot = name == "nonce"   ? &q.nonce
                                       : name == "error" ? &q.error
                                       : name == "code"  ? &q.code
                                                         : nullptr;
    if (slot && !*slot) *slot = std::move(value);  // the first pair of a name counts
  }
  return q;
}

// The lengths are compared first because CRYPTO_memcmp() reads the same number of bytes from both
// sides. Its running time does not depend on where the bytes differ, unlike that of an ordinary
// comparison.
bool same_nonce(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Connection {
  int fd;
  ~Connection() { ::close(fd); }
};

// What one connection to the listener led to: nothing (the wait goes on) or its end.
std::optional<Result<std::string>> serve_connection(int fd, const std::string& nonce) {
  Connection conn{fd};
  int flags = ::fcntl(fd, F_GETFL);
  // On some systems an accepted socket takes over the listener's O_NONBLOCK; recv() would then
  // fail at once while the request is still on its way. With blocking reads, the receive timeout
  // below sets how long a silent visitor is waited for.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{kReadTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::string request = repair_utf8(read_request(fd));
  std::optional<std::string> target = request_target(request);
  // Anything but the root path with a query, such as a browser asking for "/favicon.ico", gets a
  // 404 and leaves the wait running.
  if (!target || target->rfind("/?", 0) != 0) {
    write_all(fd, kNotFoundResponse);
    return std::nullopt;
  }
  CallbackQuery q = parse_callback_query(std::string_view(*target).substr(2));
  // Checked before the error and the code, so a request without this attempt's nonce can neither
  // finish the sign-in nor make it fail. A missing nonce is compared as an empty one.
  if (!same_nonce(q.nonce.value_or(""), nonce)) {
    write_all(fd, render_callback_page(
                      "Not this sign-in",
                      "This page does not belong to the sign-in Vantrelo is waiting for."));
    return std::nullopt;
  }
  // An error wins over a code in the same request, and an empty one counts as absent. Its text
  // comes from the request, and render_callback_page() escapes it for the page.
  if (q.error && !q.error->empty()) {
    write_all(fd, render_callback_page("Sign-in did not finish", *q.error));
    return Result<std::string>(fail(*q.error));
  }
  if (q.code && !q.code->empty()) {
    write_all(fd, render_callback_page("You're signed in",
                                       "You can close this tab and go back to Vantrelo."));
    return Result<std::string>(*q.code);
  }
  write_all(fd, render_callback_page("Sign-in did not finish", kGoogleNoCodeText));
  return Result<std::string>(fail(std::string(kGoogleNoCodeText)));
}

}  // namespace

std::uint64_t begin_google_sign_in() { return g_generation.fetch_add(1) + 1; }
void cancel_google_sign_in() { g_generation.fetch_add(1); }
std::uint64_t current_google_generation() { return g_generation.load(); }

Result<LoopbackListener> LoopbackListener::open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("Could not open a local port for Google sign-in: " + system_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system pick a free port; getsockname() below reads back which one it was.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from other machines
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    // Saved first, because close() may change errno.
    int err = errno;
    ::close(fd);
    return fail("Could not open a local port for Google sign-in: " + system_text(err));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return fail(system_text(err));
  }
  // accept4() must not block, since the waiting loop has to come round to check its time limit and
  // a cancel.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(fd);
    return fail(system_text(err));
  }
  return LoopbackListener(fd, ntohs(addr.sin_port));
}

// The source is left with -1, so only one object closes the descriptor.
LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

// Works in one pass over the input, so the "&" of an added "&lt;" is not escaped again. Quotes
// stay as they are: render_callback_page() puts the result only between tags, where they have no
// meaning.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string render_callback_page(std::string_view title, std::string_view message) {
  std::string t = escape_html(title);
  std::string doc =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width\"><title>" +
      t +
      "</title><style>body{font:16px system-ui,sans-serif;background:#0b0b0c;color:#eee;"
      "display:grid;place-items:center;min-height:90vh;margin:0}div{max-width:420px;"
      "text-align:center;padding:24px}h1{font-size:20px}p{color:#aaa}</style></head><body>"
      "<div><h1>" +
      t + "</h1><p>" + escape_html(message) + "</p></div></body></html>";
  // Content-Length counts bytes, as size() does, so characters of several bytes do not cut the
  // page short.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(doc.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" +
         doc;
}

// Owns the listener, so its port is closed on every way out. The limit and the generation are
// checked between visitors, not while one is served: one that connects and sends nothing can hold
// the loop for the whole read timeout.
Result<std::string> await_google_callback(const std::string& nonce, std::uint64_t generation,
                                          LoopbackListener listener,
                                          std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t start_value = current_google_generation();
  // Covers a cancel, or a newer sign-in, that came after the generation was taken but before the
  // wait began.
  if (start_value != generation) return fail(std::string(kGoogleCancelledText));
  for (;;) {
    if (std::chrono::steady_clock::now() - start > limit) {
      return fail(std::string(kGoogleTimedOutText));
    }
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        std::this_thread::sleep_for(kGooglePollInterval);
      } else if (!is_transient_accept_error(err)) {
        return fail(system_text(err));
      }
    } else if (std::optional<Result<std::string>> end = serve_connection(fd, nonce)) {
      return std::move(*end);
    }
    if (current_google_generation() != start_value) return fail(std::string(kGoogleCancelledText));
  }
}

Result<std::string> run_google_wait_task(const std::string& nonce, std::uint64_t generation,
                                         LoopbackListener listener,
                                         std::chrono::milliseconds limit) {
  // An exception becomes an ordinary failure for the caller; the listener was moved into the wait,
  // so unwinding closes it.
  try {
    return await_google_callback(nonce, generation, std::move(listener), limit);
  } catch (const std::exception& e) {
    return fail(std::string("the sign-in wait failed: ") + e.what());
  } catch (...) {
    return fail("the sign-in wait failed");
  }
}

Result<Json> login_google(AppState& app, const Json& payload, std::string_view caller,
                          std::chrono::milliseconds limit) {
  Result<std::string> server = validate_server_url(json_string_or_empty(payload, "serverUrl"));
  if (!server) return fail(server.error());

  // Listening starts before the browser is opened, so a request that arrives ahead of the first
  // accept is queued by the system.
  Result<LoopbackListener> listener = LoopbackListener::open();
  if (!listener) return fail(listener.error());
  const std::uint16_t port = listener->port();
  const std::string nonce = new_uuid_hex();
  // Taken only once the address and the listener are good, because it ends any earlier wait: an
  // attempt that fails sooner leaves that one running.
  const std::uint64_t generation = begin_google_sign_in();

  const std::string address =
      *server + "/auth/google?from=app&port=" + std::to_string(port) + "&nonce=" + nonce;
  // With no browser to open it the page shows the address, to be opened by hand meanwhile.
  open_with_system(address, [events = app.events, window = std::string(caller),
                             address](const Status& opened) {
    // The lambda holds its own string of the caller's name instead of the view, so it does not
    // depend on the caller's buffer if it runs late.
    if (opened) return;
    log_line("[google] the browser could not be opened: " + opened.error());
    if (events)
      events->emit(window, "vantrelo:openFailed", Json{{"target", address}, {"what", "signIn"}});
  });

  // Every channel call already runs on a worker of its own that may block, so the wait (up to
  // five minutes) runs right here.
  Result<std::string> code = run_google_wait_task(nonce, generation, std::move(*listener), limit);
  if (!code) return fail(code.error());

  HttpRequest request = json_post_request(*server + "/v1/auth/google/redeem",
                                          Json{{"client", "app"}, {"code", *code}});
  HttpOutcome outcome = app.api->http().send(request);
  if (!outcome.has_response()) return fail(describe_outcome_error(outcome));
  Result<Json> body = read_api_response(outcome.response);
  if (!body) return fail(body.error());
  // All checks of the answer come before the first save, so a refused one leaves the settings and
  // the stored token as they were.
  std::optional<std::string> token = json_string(*body, "token");
  if (!token || token->empty()) return fail(std::string(kNoTokenIssuedText));
  if (!is_sendable_token(*token)) return fail(std::string(kUnusableTokenIssuedText));

  set_config_value(*app.config, "serverUrl", *server);
  set_config_value(*app.config, "serverUrlUnlocked", false);
  app.token->set_token(*token);
  open_setup_window(app);  // the browser has the focus; bring us back

  Json user = std::move(*body);
  // The token has been copied out and stored by now; the caller gets the rest of the body without
  // it.
  if (user.is_object()) user.erase("token");
  return Json{{"success", true}, {"user", std::move(user)}};
}

}  // namespace vantrelo
