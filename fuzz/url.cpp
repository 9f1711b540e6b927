// Our URL parser and the server-URL check: what parses serialises to a text that parses to
// itself, and libcurl, handed that text, reads the same scheme, host and port.
#include <arpa/inet.h>
#include <curl/curl.h>

#include "config/config_store.hpp"
#include "fuzz_support.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

using namespace vantrelo;

namespace {

struct CurlParts {
  std::string scheme, host, port;
};

// libcurl allocates the text it returns, so it is copied and then released with curl_free. A part
// the URL lacks, or one libcurl cannot give, becomes nullopt.
std::optional<std::string> curl_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(url, part, &out, flags) != CURLUE_OK) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

std::optional<CurlParts> curl_parse(const std::string& text) {
  // The handle is released at the single exit below, whether or not libcurl took the text. A
  // refused text leaves parts empty.
  CURLU* url = curl_url();
  std::optional<CurlParts> parts;
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    auto scheme = curl_part(url, CURLUPART_SCHEME);
    auto host = curl_part(url, CURLUPART_HOST);
    auto port = curl_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme && host && port) parts = CurlParts{*scheme, *host, *port};
  }
  curl_url_cleanup(url);
  return parts;
}

// IPv6 literals compare as addresses: the two may write one address differently.
bool same_host(const std::string& ours, const std::string& theirs) {
  if (ours.size() > 2 && ours.front() == '[' && theirs.size() > 2 && theirs.front() == '[') {
    unsigned char a[16], b[16];
    // inet_pton takes no brackets, so they are cut off first. "[::1]" and "[0:0:0:0:0:0:0:1]" then
    // give the same 16 bytes and count as equal; a literal it cannot read counts as different.
    std::string x = ours.substr(1, ours.size() - 2), y = theirs.substr(1, theirs.size() - 2);
    return inet_pton(AF_INET6, x.c_str(), a) == 1 && inet_pton(AF_INET6, y.c_str(), b) == 1 &&
           std::equal(a, a + 16, b);
  }
  return to_lower_ascii(ours) == to_lower_ascii(theirs);
}

bool same_parse(const ParsedUrl& a, const ParsedUrl& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password &&
         a.host == b.host && a.port == b.port && a.path == b.path && a.query == b.query &&
         a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  std::optional<std::string> scheme = absolute_url_scheme(text);
  std::optional<ParsedUrl> url = parse_http_url(text);
  if (url) {
    // Compared only once the parser has accepted the text, since a URL with another scheme may
    // have a readable scheme and still be no HTTP URL. An empty optional never equals a string, so
    // a missing scheme fails here too.
    fuzz::check(scheme == url->scheme, "the scheme reader and the parser disagree");
    const std::string serialized = url->serialize();
    std::optional<ParsedUrl> again = parse_http_url(serialized);
    fuzz::check(again && same_parse(*url, *again), "a serialised URL parses differently");
    fuzz::check(again->serialize() == serialized, "serialising is not stable");

    // What a request hands to libcurl.
    const std::string sent = url->serialize(false);
    // A refusal by libcurl is no failure: the property covers only texts that both parsers accept.
    if (std::optional<CurlParts> curl = curl_parse(sent)) {
      // Our parser may leave the port empty, so the scheme's default is put in before comparing:
      // https without a port becomes "443", the same form libcurl reports.
      const std::string port =
          std::to_string(url->port.value_or(url->scheme == "https" ? 443 : 80));
      fuzz::check(curl->scheme == url->scheme, "libcurl reads another scheme");
      fuzz::check(same_host(url->host, curl->host), "libcurl reads another host");
      fuzz::check(curl->port == port, "libcurl reads another port");
    }
  }

  if (is_valid_utf8(text)) {
    Result<std::string> server = validate_server_url(text);
    if (server) {
      std::optional<ParsedUrl> parsed = parse_http_url(*server);
      fuzz::check(parsed && !parsed->has_credentials() && !parsed->fragment,
                  "a checked server URL carries credentials or a fragment");
      fuzz::check(server->empty() || server->back() != '/', "a checked server URL ends in /");
      // The checked form must be a fixed point, so a stored address can be checked again without
      // drifting.
      Result<std::string> twice = validate_server_url(*server);
      fuzz::check(twice && *twice == *server, "checking a server URL twice changes it");
    }
  }
  return 0;
}
