#pragma once
#include <chrono>
#include <string>

namespace vantrelo {

// RFC 3339 UTC with milliseconds and "Z": 2026-12-14T15:40:47.123Z
std::string format_rfc3339(std::chrono::system_clock::time_point t);
std::string now_rfc3339();

}  // namespace vantrelo
