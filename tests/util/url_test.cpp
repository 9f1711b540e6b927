#include "util/url.hpp"

#include <gtest/gtest.h>

namespace vantrelo {
namespace {

// nullptr: the text does not parse as an http(s) URL.
struct UrlCase {
  const char* input;
  const char* href;
};

TEST(Url, ParsesAndNormalisesLikeBrowsers) {
  const UrlCase cases[] = {
      {"http://example.com", "http://example.com/"},
      {"HTTPS://EXAMPLE.COM:443/a/../b/./c?x=1#frag", "https://example.com/b/c?x=1#frag"},
      {"  http://ex\tam\nple.com/\r  ", "http://example.com/"},
      {"\x01http://example.com\x1f", "http://example.com/"},
      {"http://example.com:80/", "http://example.com/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"http://example.com:0080", "http://example.com/"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"http://example.com:", "http://example.com/"},
      {"http://example.com:65535", "http://example.com:65535/"},
      {"http://example.com:65536", nullptr},
      {"http://example.com:8a", nullptr},
      {"http://example.com:-1", nullptr},
      {"http://user:pass@example.com/", "http://user:pass@example.com/"},
      {"http://:pass@example.com/", "http://:pass@example.com/"},
      {"http://user@example.com", "http://user@example.com/"},
      {"http://user:@example.com", "http://user@example.com/"},
      {"http://@example.com", "http://example.com/"},
      {"http://a@b@example.com", "http://a%40b@example.com/"},
      {"http://us er:p:w@example.com", "http://us%20er:p%3Aw@example.com/"},
      {"http://user@", nullptr},
      {"http://", nullptr},
      {"http:", nullptr},
      {"http://:80", nullptr},
      {"http:example.com", "http://example.com/"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"https:////example.com///x", "https://example.com///x"},
      {"http://[::1]:3000/", "http://[::1]:3000/"},
      {"http://[0:0:0:0:0:0:0:1]", "http://[::1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]", "http://[2001:db8::1:0:0:1]/"},
      {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]/"},
      {"http://[1:2:3:4:5:6:7:0]", "http://[1:2:3:4:5:6:7:0]/"},
      {"http://[::ffff:192.168.0.1]", "http://[::ffff:c0a8:1]/"},
      {"http://[1::2::3]", nullptr},
      {"http://[::1", nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]", nullptr},
      {"http://[::1.2.3]", nullptr},
      {"http://[::01.2.3.4]", nullptr},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://127.1", "http://127.0.0.1/"},
      {"http://2130706433", "http://127.0.0.1/"},
      {"http://0177.0.0.1", "http://127.0.0.1/"},
      {"http://192.168.0.1.", "http://192.168.0.1/"},
      {"http://256.0.0.1", nullptr},
      {"http://1.2.3.4.5", nullptr},
      {"http://4294967296", nullptr},
      {"http://09.1", nullptr},
      {"http://1.2.3.09", nullptr},
      {"http://foo.0x", nullptr},
      {"http://0x", "http://0.0.0.0/"},
      {"http://1.2.3.foo", "http://1.2.3.foo/"},
      {"http://ex%41mple.com", "http://example.com/"},
      {"http://exa mple.com", nullptr},
      {"http://ex%20ample.com", nullptr},
      {"http://exa<mple.com", nullptr},
      {"http://exa%mple.com", nullptr},
      {"http://exa|mple.com", nullptr},
      {"http://a_b.example", "http://a_b.example/"},
      {"http://EXAMPLE.com./", "http://example.com./"},
      {"http://m\xC3\xBCnchen.de/", "http://xn--mnchen-3ya.de/"},
      {"http://xn--mnchen-3ya.DE", "http://xn--mnchen-3ya.de/"},
      {"http://\xEF\xBC\xA5\xEF\xBC\xB8.com", "http://ex.com/"},  // full-width letters
      {"http://a\xE3\x80\x82"
       "b",
       "http://a.b/"},  // ideographic full stop
      {"http://\xEF\xBF\xBD.com", nullptr},
      {"http://ex%ffample.com", nullptr},
      {"http://example.com/\xC3\xA4 b?q=\xC3\xA4 b'\"#f g`",
       "http://example.com/%C3%A4%20b?q=%C3%A4%20b%27%22#f%20g%60"},
      {"http://example.com/{a}`|", "http://example.com/%7Ba%7D%60|"},
      {"http://example.com/%2e%2E/x/%2e", "http://example.com/x/"},
      {"http://example.com/a/..", "http://example.com/"},
      {"http://example.com/a/.%2E/b", "http://example.com/b"},
      {"http://example.com/../../a", "http://example.com/a"},
      {"http://example.com/a%2fb", "http://example.com/a%2fb"},
      {"http://example.com?", "http://example.com/?"},
      {"http://example.com#", "http://example.com/#"},
      {"http://example.com/p?a=1&b=%41#x#y", "http://example.com/p?a=1&b=%41#x#y"},
      {"ftp://example.com", nullptr},
      {"mailto:a@example.com", nullptr},
      {"example.com", nullptr},
      {"//example.com", nullptr},
      {"", nullptr},
      {"http://example.com/\xff", nullptr},
  };
  for (const auto& c : cases) {
    auto url = parse_http_url(c.input);
    if (!c.href) {
      EXPECT_FALSE(url) << c.input << " -> " << (url ? url->serialize() : "");
      continue;
    }
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->serialize(), c.href) << c.input;
    // Parsing the normalised form again changes nothing.
    auto again = parse_http_url(url->serialize());
    ASSERT_TRUE(again) << c.href;
    EXPECT_EQ(again->serialize(), c.href);
  }
}

TEST(Url, Components) {
  auto url = parse_http_url("HTTPS://u%41:p@Host.Example:8443/a/b?q#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u%41");
  EXPECT_EQ(url->password, "p");
  EXPECT_TRUE(url->has_credentials());
  EXPECT_EQ(url->host, "host.example");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "q");
  EXPECT_EQ(url->fragment, "f");
  EXPECT_EQ(url->serialize(false), "https://u%41:p@host.example:8443/a/b?q");

  auto plain = parse_http_url("http://h");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_credentials());
  EXPECT_FALSE(plain->port);
  EXPECT_FALSE(plain->query);
  EXPECT_FALSE(plain->fragment);
}

TEST(Url, SchemeOfAnyAbsoluteUrl) {
  struct Case {
    const char* input;
    const char* scheme;
  };
  const Case cases[] = {
      {"http://example.com", "http"},
      {"HTTPS://example.com", "https"},
      {"mailto:a@example.com", "mailto"},
      {"file:///etc/passwd", "file"},
      {"FILE://localhost/etc", "file"},
      {"javascript:alert(1)", "javascript"},
      {"web+app:x", "web+app"},
      {"foo://host:12/p", "foo"},
      {"foo://[::1]/", "foo"},
      {"ws://example.com", "ws"},
      {"ftp://", nullptr},
      {"wss://ho st", nullptr},
      {"foo://ho st/", nullptr},
      {"foo://host:99999/", nullptr},
      {"foo://[::1/", nullptr},
      {"file://ho st/", nullptr},
      {"example.com", nullptr},
      {"1http://x", nullptr},
      {"", nullptr},
      {":foo", nullptr},
  };
  for (const auto& c : cases) {
    auto s = absolute_url_scheme(c.input);
    if (c.scheme) {
      EXPECT_EQ(s, c.scheme) << c.input;
    } else {
      EXPECT_FALSE(s) << c.input;
    }
  }
}

}  // namespace
}  // namespace vantrelo
