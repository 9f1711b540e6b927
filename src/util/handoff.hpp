#pragma once
// Hand-offs between threads through GLib's queues (its thread pool, a main context's sources).
// GLib orders them with its own futex-based locks, which the thread sanitizer cannot see, so
// without these it reports every use of what was handed over as a race with its making. In a
// thread-sanitizer build they tell it about the order GLib gives; elsewhere they are empty.

#if defined(__SANITIZE_THREAD__)
#define VANTRELO_TSAN_HANDOFF 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANTRELO_TSAN_HANDOFF 1
#endif
#endif

#ifdef VANTRELO_TSAN_HANDOFF
#include <sanitizer/tsan_interface.h>
#endif

namespace vantrelo {

// On the giving thread, just before `box` is queued: all this thread did so far is seen by the
// thread that takes it over.
inline void hand_over(const void* box) {
#ifdef VANTRELO_TSAN_HANDOFF
  __tsan_release(const_cast<void*>(box));
#else
  (void)box;
#endif
}

// On the receiving thread, first thing, before `box` or anything it points to is used.
inline void take_over(const void* box) {
#ifdef VANTRELO_TSAN_HANDOFF
  __tsan_acquire(const_cast<void*>(box));
#else
  (void)box;
#endif
}

}  // namespace vantrelo
