#pragma once
// The one way a service pushes an event to a page: by window label, fire-and-forget.
// The shell implements it; tests record into it.
#include <functional>
#include <string_view>

#include "util/json.hpp"

namespace vantrelo {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Drops what it cannot deliver (no such window, bad event name).
  virtual void emit(std::string_view window, std::string_view event, const Json& payload) = 0;
  // The same for an event that must not be lost: `undelivered` runs where the page could not
  // take it (no such window, its page not loaded, or gone under the call). A sink that only
  // records keeps the event and never runs it.
  virtual void emit_or(std::string_view window, std::string_view event, const Json& payload,
                       std::function<void()> undelivered) {
    (void)undelivered;
    emit(window, event, payload);
  }
};

}  // namespace vantrelo
