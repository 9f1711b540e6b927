#pragma once
// Parsing http and https URLs the way browsers do (the WHATWG URL rules for these two
// schemes): leading and trailing C0 controls and spaces are dropped, tabs and newlines removed,
// scheme and host lower-cased (international hosts in punycode), IPv4 and IPv6 hosts
// normalised, the default port dropped, dot segments resolved, and characters outside the
// allowed sets percent-encoded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrelo {

// Failures of a request whose address is refused before anything is sent.
inline constexpr std::string_view kInvalidUrlText = "The address is not a valid http or https URL";
inline constexpr std::string_view kUrlWithCredentialsText =
    "The address must not contain a user name or password";

struct ParsedUrl {
  std::string scheme;                   // "http" or "https"
  std::string username;                 // percent-encoded, may be empty
  std::string password;                 // percent-encoded, may be empty
  std::string host;                     // serialised host: domain, dotted IPv4 or "[v6]"
  std::optional<std::uint16_t> port;    // absent when it is the scheme's default
  std::string path;                     // starts with "/"
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // The normalised URL text; with include_fragment false the "#..." part is left off.
  std::string serialize(bool include_fragment = true) const;
};

// nullopt when the text is not an absolute URL, its scheme is not http or https, or any part
// is invalid.
std::optional<ParsedUrl> parse_http_url(std::string_view text);

// The lower-cased scheme when the text parses as an absolute URL of any scheme, else nullopt.
// Lets callers tell "not a URL" from "a URL of another scheme".
std::optional<std::string> absolute_url_scheme(std::string_view text);

}  // namespace vantrelo
