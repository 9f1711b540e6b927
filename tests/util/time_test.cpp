#include "util/time.hpp"

#include <gtest/gtest.h>

#include "util/regex.hpp"

namespace vantrelo {
namespace {

TEST(Time, Rfc3339UtcWithMilliseconds) {
  using namespace std::chrono;
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {1797262847123, "2026-12-14T15:40:47.123Z"},
      {951782400999, "2000-02-29T00:00:00.999Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(system_clock::time_point(milliseconds(c.ms))), c.text);
  }
  // Sub-millisecond parts are cut, not rounded.
  EXPECT_EQ(format_rfc3339(system_clock::time_point(microseconds(1999))),
            "1970-01-01T00:00:00.001Z");
  static const Regex shape("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z$");
  EXPECT_TRUE(shape.full_match(now_rfc3339()));
}

}  // namespace
}  // namespace vantrelo
