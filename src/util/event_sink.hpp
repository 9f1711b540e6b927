#pragma once
// The one way a service pushes an event to a page: by window label, fire-and-forget.
// The shell implements it; tests record into it.
#include <string_view>

#include "util/json.hpp"

namespace vantrelo {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Drops what it cannot deliver (no such window, bad event name).
  virtual void emit(std::string_view window, std::string_view event, const Json& payload) = 0;
};

}  // namespace vantrelo
