#include "util/log.hpp"

#include <unistd.h>

#include <string>

namespace vantrelo {

void log_line(std::string_view line) {
  // One write per line so lines from several threads never interleave.
  std::string buf(line);
  buf.push_back('\n');
  const char* p = buf.data();
  std::size_t left = buf.size();
  while (left) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace vantrelo
