#pragma once
// Native capture of the microphone and the system audio with PulseAudio: one thread per
// running source reads 60 ms blocks and pushes each to the overlay as "vantrelo:loopbackPcm".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/audio_source.hpp"
#include "util/event_sink.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace vantrelo {

inline constexpr std::uint32_t CAPTURE_SAMPLE_RATE = 16000;
inline constexpr std::size_t CAPTURE_READ_BYTES = 3840;  // 960 f32 samples = 60 ms
inline constexpr std::chrono::seconds AUDIO_START_TIMEOUT{6};

// One running capture: the flag is the only state shared with its thread; the id tells a
// capture apart from a newer one of the same source.
struct AudioCapture {
  std::shared_ptr<std::atomic<bool>> running;
  std::uint64_t id = 0;
};

// One per process (held in place by the application state).
struct AudioCaptureRegistry {
  std::mutex lock;
  std::map<AudioSource, AudioCapture> captures;  // under `lock`
  std::uint64_t next_capture_id = 0;             // under `lock`
};

// Stops the capture of `source`, or of every source when none is given: removes the entry and
// clears its running flag. Never waits for the capture thread.
void stop_audio_capture(AudioCaptureRegistry& registry, std::optional<AudioSource> source);

// Stops the source, registers a new capture, starts its thread and waits up to 6 s for the
// stream to open. The value is the start reply: {"ok": true, "sampleRate": 16000} or
// {"error": text, "ok": false}. An error only when the thread could not be created.
Result<Json> start_audio_capture(AudioCaptureRegistry& registry, std::shared_ptr<EventSink> app,
                                 AudioSource source);

// The blocking-pool body of "vantrelo:loopbackStart" (blocks up to 6 s).
Result<Json> run_audio_start_task(AudioCaptureRegistry& registry, std::shared_ptr<EventSink> app,
                                  AudioSource source);

}  // namespace vantrelo
