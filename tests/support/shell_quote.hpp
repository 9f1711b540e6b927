#pragma once
// A word for a test's sh command line: in single quotes, each ' written as '\''.
#include <string>

namespace vantrelo::testing {

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace vantrelo::testing
