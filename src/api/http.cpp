#include "api/http.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "util/cancel_signal.hpp"
#include "util/url.hpp"

namespace vantrelo {

namespace {

constexpr std::size_t kMaxIdleLanes = 8;

std::once_flag g_init_once;
CURLcode g_init_code = CURLE_OK;

// What one transfer has seen so far; filled by libcurl's callbacks on the request's thread.
struct Transfer {
  CURL* easy = nullptr;
  const BodyReader* reader = nullptr;
  long status = 0;             // of the final response, once its headers are complete
  bool final_headers = false;  // the response that is not followed further has arrived
  bool has_location = false;   // of the response whose headers are being read
  std::optional<std::uint64_t> content_length;  // of the response whose headers are being read
  const HttpRequest* request = nullptr;
  std::string body;
  bool stopped_after_headers = false;  // headers_only: ended on purpose, not a failure
  bool body_too_large = false;
  // Redirects: the origin of the first request and the scheme of the last, as libcurl reads
  // the URLs it is about to request.
  int requests = 0;
  std::string origin;
  std::string last_scheme;
  std::optional<std::string_view> refused_redirect;
};

struct UrlOrigin {
  std::string scheme;
  std::string origin;  // scheme://host:port
};

// The origin of a URL as libcurl reads it (the reading it connects by).
std::optional<UrlOrigin> curl_origin(const char* url) {
  if (!url) return std::nullopt;
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlOrigin> out;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string h = host;
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out = UrlOrigin{scheme, std::string(scheme) + "://" + h + ":" + port};
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

// Runs before each request of a transfer is sent, redirects included: a redirect is followed
// only when it keeps https and, when it would send the body again (307, 308), the origin.
int on_prerequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  char* url = nullptr;
  char* method = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_METHOD, &method);
  std::optional<UrlOrigin> here = curl_origin(url);
  if (!here) {
    t->refused_redirect = kRedirectWithBodyText;
    return CURL_PREREQFUNC_ABORT;
  }
  if (t->requests++ == 0) {
    t->origin = here->origin;
    t->last_scheme = here->scheme;
    return CURL_PREREQFUNC_OK;
  }
  if (t->last_scheme == "https" && here->scheme != "https") {
    t->refused_redirect = kRedirectToHttpText;
    return CURL_PREREQFUNC_ABORT;
  }
  const std::string_view verb = method ? method : "GET";
  if (verb != "GET" && verb != "HEAD" && here->origin != t->origin) {
    t->refused_redirect = kRedirectWithBodyText;
    return CURL_PREREQFUNC_ABORT;
  }
  t->last_scheme = here->scheme;
  return CURL_PREREQFUNC_OK;
}

std::string too_large_text(std::size_t limit) {
  std::string size = std::to_string(limit) + " bytes";
  if (limit % (1024 * 1024) == 0) {
    size = std::to_string(limit / (1024 * 1024)) + " MB";
  } else if (limit % 1024 == 0) {
    size = std::to_string(limit / 1024) + " KB";
  }
  return "The server's reply is larger than " + size;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t'))
    value.remove_suffix(1);
  if (value.empty() || value.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  if (starts_with_ci(line, "HTTP/")) {
    t->has_location = false;
    t->content_length.reset();
  } else if (starts_with_ci(line, "location:")) {
    t->has_location = true;
  } else if (starts_with_ci(line, "content-length:")) {
    t->content_length = parse_content_length(line.substr(15));
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // Interim (1xx) responses and redirects that will be followed are not the answer.
    const bool followed = code >= 300 && code < 400 && code != 304 && t->has_location;
    if (code >= 200 && !followed) {
      t->final_headers = true;
      t->status = code;
      if (t->request && t->request->on_response) t->request->on_response(code, t->content_length);
      if (t->request && t->request->headers_only) {
        t->stopped_after_headers = true;
        return 0;  // ends the transfer before any byte of the body is read
      }
    }
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (!t->final_headers) {
    // Headers ended without the blank line reaching us (HTTP/0.9-like peers): take what came.
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
    t->final_headers = true;
    if (t->request && t->request->on_response) t->request->on_response(t->status, std::nullopt);
  }
  if (t->reader && *t->reader && t->status >= 200 && t->status <= 299) {
    return (*t->reader)(std::string_view(data, len)) ? len : 0;
  }
  const std::size_t limit = t->request ? t->request->max_body_bytes : 0;
  if (limit && len > limit - std::min(limit, t->body.size())) {
    t->body_too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

TransportError classify(CURLcode code, long os_errno, const char* errbuf) {
  TransportError e;
  e.description =
      (errbuf && errbuf[0]) ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  if (code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT) {
    e.kind = TransportErrorKind::kTimeout;
    return e;
  }
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      e.kind = TransportErrorKind::kConnect;
      break;
    default:
      e.kind = TransportErrorKind::kOther;
  }
  return e;
}

// The request's URL as libcurl will use it: parsed once by our own URL reader (the one every
// check of an address uses) and handed over part by part, so libcurl never reads the text in
// a way of its own. Credentials in a URL are refused: nothing we request carries any.
struct CurlUrl {
  CURLU* handle = nullptr;
  ~CurlUrl() { curl_url_cleanup(handle); }
};

std::optional<TransportError> prepare_url(std::string_view text, CurlUrl& out) {
  std::optional<ParsedUrl> url = parse_http_url(text);
  if (!url) return TransportError{TransportErrorKind::kOther, std::string(kInvalidUrlText)};
  if (url->has_credentials()) {
    return TransportError{TransportErrorKind::kOther, std::string(kUrlWithCredentialsText)};
  }
  out.handle = curl_url();
  const std::string port = url->port ? std::to_string(*url->port) : std::string();
  bool ok =
      out.handle && curl_url_set(out.handle, CURLUPART_SCHEME, url->scheme.c_str(), 0) == CURLUE_OK;
  ok = ok && curl_url_set(out.handle, CURLUPART_HOST, url->host.c_str(), 0) == CURLUE_OK;
  ok = ok &&
       (port.empty() || curl_url_set(out.handle, CURLUPART_PORT, port.c_str(), 0) == CURLUE_OK);
  ok = ok && curl_url_set(out.handle, CURLUPART_PATH, url->path.c_str(), 0) == CURLUE_OK;
  ok = ok && (!url->query ||
              curl_url_set(out.handle, CURLUPART_QUERY, url->query->c_str(), 0) == CURLUE_OK);
  if (!ok) return TransportError{TransportErrorKind::kOther, std::string(kInvalidUrlText)};
  return std::nullopt;
}

}  // namespace

struct HttpClient::Lane {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Every socket of this lane's connections, opened and closed through our callbacks; only
  // its transfers change it, so it stands still while the lane is idle.
  std::vector<curl_socket_t> sockets;
  std::chrono::steady_clock::time_point idle_since;
  ~Lane() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);  // closes the kept connections
  }
};

namespace {

curl_socket_t on_open_socket(void* lane, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t s =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (s != CURL_SOCKET_BAD) static_cast<HttpClient::Lane*>(lane)->sockets.push_back(s);
  return s;
}

int on_close_socket(void* lane, curl_socket_t s) {
  std::erase(static_cast<HttpClient::Lane*>(lane)->sockets, s);
  return ::close(s);
}

}  // namespace

Status init_http_library() {
  std::call_once(g_init_once, [] { g_init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_init_code != CURLE_OK) return fail(curl_easy_strerror(g_init_code));
  return {};
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  (void)init_http_library();
}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(lanes_lock_);
    stopping_ = true;
  }
  if (watcher_.joinable()) {
    wake_watcher();
    watcher_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void HttpClient::wake_watcher() {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void HttpClient::watch_idle_lanes() {
  std::unique_lock lock(lanes_lock_);
  while (!stopping_) {
    // What to watch: the wake-up, then every socket of every idle lane (an idle connection
    // that turns readable was closed by the server, or speaks out of turn: either way it
    // cannot carry another request).
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
    std::vector<Lane*> owners{nullptr};
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next_expiry;
    for (const auto& lane : idle_) {
      for (curl_socket_t s : lane->sockets) {
        fds.push_back({s, POLLIN | POLLRDHUP, 0});
        owners.push_back(lane.get());
      }
      if (!lane->sockets.empty()) {
        const auto expiry = lane->idle_since + options_.idle_connection_limit;
        if (!next_expiry || expiry < *next_expiry) next_expiry = expiry;
      }
    }
    int timeout = -1;
    if (next_expiry) {
      timeout = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(*next_expiry - now).count()));
    }
    lock.unlock();
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    lock.lock();
    if (stopping_) break;
    // Lanes taken meanwhile are no longer in idle_ and are left alone.
    std::vector<Lane*> dead;
    for (std::size_t i = 1; ready > 0 && i < fds.size(); ++i) {
      if (fds[i].revents) dead.push_back(owners[i]);
    }
    const auto later = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Lane>> closing;
    std::erase_if(idle_, [&](std::unique_ptr<Lane>& lane) {
      const bool expired =
          !lane->sockets.empty() && later - lane->idle_since >= options_.idle_connection_limit;
      if (!expired && std::find(dead.begin(), dead.end(), lane.get()) == dead.end()) return false;
      closing.push_back(std::move(lane));
      return true;
    });
    if (!closing.empty()) {
      lock.unlock();
      closing.clear();
      lock.lock();
    }
  }
}

std::unique_ptr<HttpClient::Lane> HttpClient::take_lane() {
  {
    std::lock_guard lock(lanes_lock_);
    if (!idle_.empty()) {
      auto lane = std::move(idle_.back());
      idle_.pop_back();
      return lane;
    }
  }
  auto lane = std::make_unique<Lane>();
  lane->multi = curl_multi_init();
  lane->easy = curl_easy_init();
  if (!lane->multi || !lane->easy) return nullptr;
  return lane;
}

void HttpClient::give_back(std::unique_ptr<Lane> lane) {
  std::unique_ptr<Lane> dropped;  // closed outside the lock
  {
    std::lock_guard lock(lanes_lock_);
    if (stopping_ || idle_.size() >= kMaxIdleLanes) {
      dropped = std::move(lane);
    } else {
      lane->idle_since = std::chrono::steady_clock::now();
      const bool keeps_connection = !lane->sockets.empty();
      idle_.push_back(std::move(lane));
      if (keeps_connection && !watcher_.joinable()) {
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ >= 0) watcher_ = std::thread([this] { watch_idle_lanes(); });
      }
    }
  }
  wake_watcher();
}

HttpOutcome HttpClient::send(const HttpRequest& request, const CancelSignal* cancel,
                             const BodyReader& reader) {
  HttpOutcome out;
  if (cancel && cancel->is_cancelled()) {
    out.cancelled = true;
    return out;
  }
  CurlUrl url;
  if (auto refused = prepare_url(request.url, url)) {
    out.error = std::move(*refused);
    return out;
  }
  auto lane = take_lane();
  if (!lane) {
    out.error = TransportError{TransportErrorKind::kOther, "could not start an HTTP transfer"};
    return out;
  }
  CURL* h = lane->easy;
  curl_easy_reset(h);

  Transfer t;
  t.easy = h;
  t.reader = reader ? &reader : nullptr;
  t.request = &request;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_CURLU, url.handle);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                   request.https_redirects_only ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Credentials set by us never go to another origin after a redirect.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  if (request.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (!request.may_stall && options_.stall_timeout.count() > 0) {
    // Below one byte a second for that long: slow but steady senders are not cut off.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_timeout.count()));
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prerequest);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, lane.get());
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, lane.get());

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // libcurl reads the body from our buffer while the transfer runs.
    static const char kNoBody[] = "";
    const char* data = request.body ? request.body->data() : kNoBody;
    const std::size_t size = request.body ? request.body->size() : 0;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLM* multi = lane->multi;
  curl_multi_add_handle(multi, h);
  std::uint64_t watch = 0;
  if (cancel) {
    watch = const_cast<CancelSignal*>(cancel)->on_cancel([multi] { curl_multi_wakeup(multi); });
  }

  CURLcode result = CURLE_OK;
  bool done = false;
  while (true) {
    if (cancel && cancel->is_cancelled()) {
      out.cancelled = true;
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      out.error = TransportError{TransportErrorKind::kOther, curl_multi_strerror(mc)};
      break;
    }
    if (running == 0) {
      done = true;
      break;
    }
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      out.error = TransportError{TransportErrorKind::kOther, curl_multi_strerror(mc)};
      break;
    }
  }
  if (cancel) const_cast<CancelSignal*>(cancel)->remove_watch(watch);

  if (done) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
    }
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && t.stopped_after_headers)) {
      out.response.status = t.status;
      if (!t.final_headers) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.response.status);
      out.response.body = std::move(t.body);
    } else if (t.final_headers) {
      out.response.status = t.status;
      out.response.body = std::move(t.body);
      out.response.body_error =
          t.body_too_large
              ? TransportError{TransportErrorKind::kOther, too_large_text(request.max_body_bytes)}
              : classify(result, os_errno, errbuf);
    } else if (t.refused_redirect) {
      out.error = TransportError{TransportErrorKind::kOther, std::string(*t.refused_redirect)};
    } else {
      out.error = classify(result, os_errno, errbuf);
    }
  }

  curl_multi_remove_handle(multi, h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  give_back(std::move(lane));
  return out;
}

}  // namespace vantrelo
