/*
 * Turns URL text into normalised parts, or rejects it. The text is decoded to code points and
 * stripped, the scheme is read, and then the authority, path, query and fragment are cut out by
 * position, each escaped with its own character set. Special hosts pass through percent-decoding
 * and IDNA before the IPv4 check, while bracketed ones go to the IPv6 parser. A failure in any
 * step travels up as nullopt. Both public entry points share these steps: one returns the parts
 * for http and https, the other just the scheme. Nothing is kept between calls but the ICU handle.
 */
#include "util/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <vector>

#include "util/text.hpp"

namespace vantrelo {

namespace {

using U32 = std::u32string;

// Lies above U+10FFFF, the last Unicode code point, so it equals no decoded character and
// look-ahead code can compare against it instead of checking bounds.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// Expects a character that passed is_ascii_hex; anything else gives a meaningless number. 'F' is
// lowered to 'f', giving 5 + 10 = 15.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a' + 10);
}

// Compares exactly, so the scheme must be lower-case already, as read_scheme returns it. "file"
// has no port, which is why is_special names it separately.
std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// Percent-encode sets.
bool in_c0_control_set(char32_t c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(char32_t c) { return in_query_set(c) || c == '\''; }
bool in_path_set(char32_t c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(char32_t c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

// A character outside the set is written as one byte, so each set must contain everything above
// 0x7E; they do by building on in_c0_control_set. U+00E9 becomes the bytes C3 A9 and so "%C3%A9".
// No set contains '%', so escapes already in the text are kept rather than escaped twice.
void percent_encode(std::string& out, char32_t c, bool (*in_set)(char32_t)) {
  if (!in_set(c)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  static const char* kHex = "0123456789ABCDEF";
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
}

std::string encode_all(const U32& s, bool (*in_set)(char32_t)) {
  std::string out;
  for (char32_t c : s) percent_encode(out, c, in_set);
  return out;
}

// Invalid UTF-8 rejects the whole text instead of being repaired. From here on, positions count
// code points, not bytes.
std::optional<U32> decode_utf8(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  U32 out;
  std::size_t i = 0;
  while (i < text.size()) out.push_back(next_char(text, i));
  return out;
}

// Leading/trailing C0 controls and spaces go, tabs and newlines anywhere go.
U32 preprocess(const U32& in) {
  std::size_t b = 0, e = in.size();
  while (b < e && in[b] <= 0x20) ++b;
  while (e > b && in[e - 1] <= 0x20) --e;
  U32 out;
  for (std::size_t i = b; i < e; ++i) {
    char32_t c = in[i];
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Scheme and the position after its ":", or nullopt when the text has no scheme.
std::optional<std::pair<std::string, std::size_t>> read_scheme(const U32& in) {
  if (in.empty() || !is_ascii_alpha(in[0])) return std::nullopt;
  std::string scheme;
  std::size_t i = 0;
  for (; i < in.size(); ++i) {
    char32_t c = in[i];
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
      scheme.push_back(static_cast<char>(ascii_lower(c)));
    } else {
      break;
    }
  }
  // The first character not allowed in a scheme must be the colon. "a/b:c" stops at the slash and
  // has no scheme, while "localhost:80" reads as the scheme "localhost".
  if (i >= in.size() || in[i] != ':') return std::nullopt;
  return std::make_pair(scheme, i + 1);
}

// ---- IPv4 ----

// nullopt on failure; values above 2^32 are clamped so that they still fail range checks.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Reached by a bare "0x", which counts as zero. A lone "0" is not taken as an octal prefix and
  // goes through the loop as decimal.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_ascii_hex(static_cast<unsigned char>(c))) {
      // Hex digits are tried first; the branch below also serves octal, where the radix test
      // refuses 8 and 9, so "08" is not a number.
      d = hex_value(static_cast<unsigned char>(c));
    } else if (c >= '0' && c <= '9' && c - '0' < radix) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The largest limit parse_ipv4 checks is 2^32, so a value held at 2^40 still fails there. The
    // next step yields at most 2^40 * 16 + 15, which cannot overflow 64 bits however long the
    // input is.
    if (v > (std::uint64_t{1} << 40)) v = std::uint64_t{1} << 40;
  }
  return v;
}

// Returns at least one part, so callers may use back() unchecked; "1.2." gives "1", "2" and "".
// The parts are views into the caller's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host has to be an IPv4 address, ignoring one trailing dot. A last label made
// of digits counts even if it is no valid number: "a.09" is sent to parse_ipv4 and refused there,
// instead of passing as a domain.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Numbers before the last fill one byte each; the last one fills all the bytes that remain.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t n = numbers.size();
  // n is 1 to 4 here, so the shift is 8 to 32 bits. For "127.1" the last number must be below
  // 2^24, and the sum 1 + (127 << 24) prints as 127.0.0.1.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned((ipv4 >> 24) & 255),
                unsigned((ipv4 >> 16) & 255), unsigned((ipv4 >> 8) & 255), unsigned(ipv4 & 255));
  return std::string(buf);
}

// ---- IPv6 ----

std::optional<std::string> parse_ipv6(const U32& in) {
  // `piece` is the index of the next 16-bit group to write, `compress` the index just after the
  // "::" gap, or -1 while none was seen.
  std::array<std::uint32_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char32_t { return i < in.size() ? in[i] : kEof; };
  // A leading colon is valid just as part of "::". It uses up group 0, which stays zero.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    // Checked before a group is written, since a ninth would land outside the array.
    if (piece == 8) return std::nullopt;
    // The separator after a group is consumed below, so a colon here is the second one of "::".
    // Another gap is refused because the lengths of two could not be told apart.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // The digits just read were the start of a dotted IPv4 tail, so they are read again as
    // decimal. The tail fills two groups and so must start at group 6 or earlier.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          int number = static_cast<int>(at(p) - '0');
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share a group: 192.168 gives 192 * 256 + 168 = 0xC0A8. The index
        // therefore moves on after the second and fourth part.
        address[piece] = address[piece] * 0x100 + static_cast<std::uint32_t>(ipv4_piece);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single trailing colon is an error; "1::" passes because its second colon is still to
      // come.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = value;
    ++piece;
  }
  // Moves the groups written after the gap to the end, leaving zeros in between. "1::2" ends with
  // piece 3 and compress 2, so one swap exchanges groups 2 and 7. Without a gap all eight groups
  // must be present.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Starting best_len at 1 rules out a lone zero, and the strict comparison keeps the earlier of
    // two equal runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // Inside the address the group before has already written its colon, so one more completes
      // "::"; at the start both are needed.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(address[i]));
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- domains ----

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
// Stricter than the set for opaque hosts, which may keep '%' and most control characters.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Opened on first use, and a failure is remembered too: the open is not tried again, so callers
// must check for null on each call.
const UIDNA* uts46() {
  static const UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    const UIDNA* p =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &err);
    return U_FAILURE(err) ? nullptr : p;
  }();
  return idna;
}

// Unicode domain to ASCII with CheckHyphens and VerifyDnsLength off, as the URL rules ask.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  // Plain ASCII needs lower-casing alone and skips ICU. A label starting with "xn--" in either
  // case must still go through it, so that its punycode is validated.
  if (ascii) {
    std::string lower;
    bool punycode = false;
    for (auto label : split_dots(domain)) {
      punycode = punycode || (label.size() >= 4 && (label[0] | 0x20) == 'x' &&
                              (label[1] | 0x20) == 'n' && label[2] == '-' && label[3] == '-');
    }
    if (!punycode) {
      for (char c : domain)
        lower.push_back(static_cast<char>(ascii_lower(static_cast<unsigned char>(c))));
      if (lower.empty()) return std::nullopt;
      return lower;
    }
  }
  const UIDNA* idna = uts46();
  if (!idna) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU returns the length it needs. The error has to be reset before the second
    // call, because ICU functions do nothing when handed a failure code.
    out.assign(static_cast<std::size_t>(n) + 1, '\0');
    err = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &err);
  }
  if (U_FAILURE(err)) return std::nullopt;
  // `err` reports whether the call itself worked; problems with the name are in info.errors.
  // Hyphen, length and empty-label errors are tolerated, while others, such as a disallowed
  // character, refuse the host.
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (info.errors & ~ignored) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  if (out.empty()) return std::nullopt;
  return out;
}

// Decodes a single time, so "%2541" becomes "%41" and no further. A '%' without two hex digits
// after it stays as it is, and the result may be invalid UTF-8.
std::string percent_decode(const U32& in) {
  std::string bytes;
  for (char32_t c : in) append_utf8(bytes, c);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '%' && i + 2 < bytes.size() &&
        is_ascii_hex(static_cast<unsigned char>(bytes[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(bytes[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(bytes[i + 2]))));
      i += 2;
    } else {
      out.push_back(bytes[i]);
    }
  }
  return out;
}

// Host of a special URL: IPv6 in brackets, else a domain (possibly an IPv4 address).
std::optional<std::string> parse_special_host(const U32& in) {
  if (!in.empty() && in[0] == '[') {
    // A lone "[" fails here as well, so the slice below has both brackets to drop.
    if (in.back() != ']') return std::nullopt;
    return parse_ipv6(U32(in.begin() + 1, in.end() - 1));
  }
  // Invalid UTF-8 after percent-decoding turns into U+FFFD, which the IDNA step refuses.
  std::string domain = repair_utf8(percent_decode(in));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // Checked after decoding and mapping, since either can produce a forbidden character: "a%2Fb"
  // has become "a/b" by now.
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Host of a non-special URL: only its validity matters here.
bool opaque_host_ok(const U32& in) {
  // Nothing is percent-decoded or mapped for these hosts, but brackets still demand a valid IPv6
  // address.
  if (!in.empty() && in[0] == '[') {
    if (in.back() != ']') return false;
    return parse_ipv6(U32(in.begin() + 1, in.end() - 1)).has_value();
  }
  for (char32_t c : in) {
    if (is_forbidden_host_code_point(c)) return false;
  }
  return true;
}

// The raw pieces of an authority, not yet encoded or checked as a host. `port` is empty both
// without a colon and with a bare one; port_colon tells the two apart.
struct Authority {
  U32 username, password, host;
  std::optional<std::uint32_t> port;
  bool port_bad = false;
  bool port_colon = false;  // a ":" after the host, even with no digits
  bool at_without_host = false;
};

// Splits "user:pass@host:port" the way the authority and host states do.
Authority split_authority(const U32& a) {
  Authority out;
  // The last '@' separates the host, so "a@b@c" has the user name "a@b". Within the user part the
  // first colon counts, so a password may contain more of them.
  std::size_t at = a.rfind(U'@');
  U32 hostport = a;
  if (at != U32::npos) {
    U32 userinfo = a.substr(0, at);
    hostport = a.substr(at + 1);
    std::size_t colon = userinfo.find(U':');
    if (colon == U32::npos) {
      out.username = userinfo;
    } else {
      out.username = userinfo.substr(0, colon);
      out.password = userinfo.substr(colon + 1);
    }
    if (hostport.empty()) out.at_without_host = true;
  }
  // Colons inside brackets belong to an IPv6 address: "[::1]:80" splits at the colon after the
  // bracket.
  bool in_brackets = false;
  std::size_t i = 0;
  for (; i < hostport.size(); ++i) {
    char32_t c = hostport[i];
    if (c == ':' && !in_brackets) break;
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
  }
  out.host = hostport.substr(0, i);
  if (i < hostport.size()) {
    out.port_colon = true;
    U32 port = hostport.substr(i + 1);
    std::uint32_t v = 0;
    for (char32_t c : port) {
      if (!is_ascii_digit(c)) {
        out.port_bad = true;
        break;
      }
      v = v * 10 + (c - '0');
      // Stopping at the first value above 65535 also keeps long digit strings from overflowing v.
      if (v > 65535) {
        out.port_bad = true;
        break;
      }
    }
    // A bare colon, as in "host:", is no error and leaves the port unset, like the default.
    if (!port.empty() && !out.port_bad) out.port = v;
  }
  return out;
}

bool is_single_dot(const std::string& s) { return s == "." || s == "%2e" || s == "%2E"; }
// Works on the encoded segment. Since '%' is not escaped by the path set, a typed "%2e" arrives
// unchanged and counts as a dot.
bool is_double_dot(const std::string& s) {
  if (s == "..") return true;
  std::string l;
  for (char c : s) l.push_back(static_cast<char>(ascii_lower(static_cast<unsigned char>(c))));
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Path of a special URL from its first "/" or "\" up to "?", "#" or the end.
std::string parse_special_path(const U32& in) {
  std::vector<std::string> segments;
  std::size_t i = 0;
  if (i < in.size() && (in[i] == '/' || in[i] == '\\')) ++i;
  std::string buffer;
  while (true) {
    char32_t c = i < in.size() ? in[i] : kEof;
    bool slash = c == '/' || c == '\\';
    if (c == kEof || slash) {
      // ".." drops the segment before it, or nothing at the root. As the last segment, a dot form
      // leaves an empty one so that the trailing slash survives: "/a/b/.." becomes "/a/", while
      // "/../a" becomes "/a".
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (!slash) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        // Empty segments are kept, so "/a//b" stays as it is and an empty input gives "/". The
        // final round adds a segment in each case, so the result starts with "/".
        segments.push_back(buffer);
      }
      buffer.clear();
      if (c == kEof) break;
    } else {
      percent_encode(buffer, c, in_path_set);
    }
    ++i;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

}  // namespace

// Optional parts are written when present, even if empty: a URL ending in a bare "?" keeps it. A
// password without a user name is written as ":password@".
std::string ParsedUrl::serialize(bool include_fragment) const {
  std::string out = scheme + "://";
  if (has_credentials()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (include_fragment && fragment) out += "#" + *fragment;
  return out;
}

namespace {

// Parses a URL of a special scheme other than "file".
std::optional<ParsedUrl> parse_special(const U32& in, std::string scheme, std::size_t pos) {
  while (pos < in.size() && (in[pos] == '/' || in[pos] == '\\')) ++pos;
  std::size_t end = pos;
  while (end < in.size() && in[end] != '/' && in[end] != '\\' && in[end] != '?' && in[end] != '#')
    ++end;
  Authority a = split_authority(in.substr(pos, end - pos));
  if (a.at_without_host || a.host.empty() || a.port_bad) return std::nullopt;

  ParsedUrl url;
  url.scheme = std::move(scheme);
  auto host = parse_special_host(a.host);
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  url.username = encode_all(a.username, in_userinfo_set);
  url.password = encode_all(a.password, in_userinfo_set);
  // Reads url.scheme because `scheme` has been moved from. Port 443 is dropped for https but kept
  // for http; split_authority has limited it to 65535, so it fits 16 bits.
  if (a.port && static_cast<int>(*a.port) != default_port(url.scheme))
    url.port = static_cast<std::uint16_t>(*a.port);

  std::size_t q = end;
  while (q < in.size() && in[q] != '?' && in[q] != '#') ++q;
  url.path = parse_special_path(in.substr(end, q - end));
  if (q < in.size() && in[q] == '?') {
    std::size_t h = q + 1;
    while (h < in.size() && in[h] != '#') ++h;
    url.query = encode_all(in.substr(q + 1, h - q - 1), in_special_query_set);
    q = h;
  }
  // Everything after the first '#' belongs to the fragment, and later ones stay unescaped.
  if (q < in.size() && in[q] == '#') url.fragment = encode_all(in.substr(q + 1), in_fragment_set);
  return url;
}

}  // namespace

std::optional<ParsedUrl> parse_http_url(std::string_view text) {
  auto decoded = decode_utf8(text);
  if (!decoded) return std::nullopt;
  U32 in = preprocess(*decoded);
  auto scheme = read_scheme(in);
  // parse_special would also accept ws, wss and ftp, so the scheme has to be narrowed here.
  if (!scheme || (scheme->first != "http" && scheme->first != "https")) return std::nullopt;
  return parse_special(in, scheme->first, scheme->second);
}

std::optional<std::string> absolute_url_scheme(std::string_view text) {
  auto decoded = decode_utf8(text);
  if (!decoded) return std::nullopt;
  U32 in = preprocess(*decoded);
  auto scheme = read_scheme(in);
  if (!scheme) return std::nullopt;
  const std::string& name = scheme->first;
  std::size_t pos = scheme->second;
  // Finds where the authority stops. A backslash ends it for "file" alone; in other non-special
  // schemes it stays in and is refused if it falls in the host.
  auto authority_end = [&](std::size_t from, bool backslash) {
    std::size_t end = from;
    while (end < in.size() && in[end] != '/' && !(backslash && in[end] == '\\') && in[end] != '?' &&
           in[end] != '#')
      ++end;
    return end;
  };
  if (name == "file") {
    auto slash = [&](std::size_t i) { return i < in.size() && (in[i] == '/' || in[i] == '\\'); };
    if (slash(pos) && slash(pos + 1)) {
      std::size_t end = authority_end(pos + 2, true);
      U32 host = in.substr(pos + 2, end - pos - 2);
      // A drive letter in the host position belongs to the path.
      bool drive =
          host.size() == 2 && is_ascii_alpha(host[0]) && (host[1] == ':' || host[1] == '|');
      if (!host.empty() && !drive && !parse_special_host(host)) return std::nullopt;
    }
    return name;
  }
  if (is_special(name)) {
    if (!parse_special(in, name, pos)) return std::nullopt;
    return name;
  }
  // Without "//" there is no authority to check, so "mailto:a" is accepted on its scheme alone.
  if (pos + 1 < in.size() && in[pos] == '/' && in[pos + 1] == '/') {
    std::size_t end = authority_end(pos + 2, false);
    Authority a = split_authority(in.substr(pos + 2, end - pos - 2));
    if (a.at_without_host || a.port_bad) return std::nullopt;
    if (a.port_colon && a.host.empty()) return std::nullopt;
    if (!opaque_host_ok(a.host)) return std::nullopt;
  }
  return name;
}

}  // namespace vantrelo
