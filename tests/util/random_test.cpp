#include "util/random.hpp"

#include <gtest/gtest.h>

#include <set>

#include "util/regex.hpp"

namespace vantrelo {
namespace {

TEST(Random, UuidsAreVersion4LowerCase) {
  static const Regex hyphenated(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  static const Regex hex("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = new_uuid();
    std::string h = new_uuid_hex();
    EXPECT_TRUE(hyphenated.full_match(u)) << u;
    EXPECT_TRUE(hex.full_match(h)) << h;
    seen.insert(u);
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 400u);
}

TEST(Random, BytesAndHex) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  EXPECT_EQ(random_bytes(32).size(), 32u);
  EXPECT_NE(random_bytes(32), random_bytes(32));
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(hex_lower(""), "");
}

}  // namespace
}  // namespace vantrelo
