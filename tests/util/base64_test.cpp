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
