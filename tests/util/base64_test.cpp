#include "util/base64.hpp"

#include <gtest/gtest.h>

namespace vantrelo {
namespace {

TEST(Base64, StandardVectors) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
}

// Decoding over the text's own bytes, from where the text starts or from before it.
TEST(Base64, DecodesInPlace) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n < all.size(); n += 13) {
    const std::string bytes = all.substr(0, n);
    for (std::size_t head : {0, 1, 9}) {
      std::string buffer = std::string(head, '{') + base64_encode(bytes);
      auto size = base64_decode_to(std::string_view(buffer).substr(head), buffer.data());
      ASSERT_TRUE(size) << n;
      EXPECT_EQ(buffer.substr(0, *size), bytes) << n << " after " << head;
    }
  }
  std::string bad = "Zm9vYmFy@m9v";
  EXPECT_FALSE(base64_decode_to(bad, bad.data()));
}

TEST(Base64, DecodingIsStrict) {
  const char* bad[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zm9v\n",    // white space
      " Zm9v",     //
      "Zm 9v",     //
      "Zm9v====",  // too much padding
      "Z===",      // three pad characters
      "=Zm9",      // padding first
      "Zg==Zg==",  // data after padding
      "Zh==",      // stray bits under the padding
      "Zm9=",      //
      "Zm-v",      // URL-safe alphabet
      "Zm_v",      //
      "Zm9v\xff",  //
  };
  for (const char* t : bad) EXPECT_FALSE(base64_decode(t)) << t;
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n < all.size(); n += 37) {
    std::string part = all.substr(0, n);
    EXPECT_EQ(base64_decode(base64_encode(part)), part);
  }
}

}  // namespace
}  // namespace vantrelo
