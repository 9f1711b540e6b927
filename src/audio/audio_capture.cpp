#include "audio/audio_capture.hpp"

#include <dlfcn.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "util/base64.hpp"
#include "util/log.hpp"

namespace vantrelo {

namespace {

// What the capture thread reports to its starter: nullopt once the stream is open, else the
// failure text.
using StartReport = std::optional<std::string>;

const char* stream_name(AudioSource source) {
  return source == AudioSource::Mic ? "microphone" : "system audio";
}

// The sound server's client library, loaded on the first capture rather than at program start:
// it brings a dozen libraries that a run which never listens does not need.
struct PulseLibrary {
  decltype(&pa_simple_new) simple_new = nullptr;
  decltype(&pa_simple_read) simple_read = nullptr;
  decltype(&pa_simple_free) simple_free = nullptr;
  decltype(&pa_strerror) strerror = nullptr;
  std::string error;  // why it could not be loaded; empty when it was
};

template <class F>
void find_symbol(void* library, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(library, name));
}

const PulseLibrary& pulse_library() {
  static const PulseLibrary* loaded = [] {
    auto* lib = new PulseLibrary;  // kept for the life of the process, as the library is
    void* handle = dlopen("libpulse-simple.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      lib->error = why ? why : "libpulse-simple.so.0 could not be loaded";
      return lib;
    }
    find_symbol(handle, "pa_simple_new", lib->simple_new);
    find_symbol(handle, "pa_simple_read", lib->simple_read);
    find_symbol(handle, "pa_simple_free", lib->simple_free);
    find_symbol(handle, "pa_strerror", lib->strerror);  // from libpulse, which it loads
    if (!lib->simple_new || !lib->simple_read || !lib->simple_free || !lib->strerror)
      lib->error = "libpulse-simple.so.0 lacks the functions of a capture";
    return lib;
  }();
  return *loaded;
}

std::string pulse_error_text(const PulseLibrary& pulse, int error) {
  const char* text = pulse.strerror(error);
  return text ? text : "";
}

void run_audio_capture(std::shared_ptr<EventSink> app, AudioSource source,
                       std::shared_ptr<std::atomic<bool>> running,
                       std::promise<StartReport> result) {
  const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, CAPTURE_SAMPLE_RATE, 1};
  // Without a fragment size the server delivers reads in bursts of about two seconds.
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = CAPTURE_READ_BYTES;
  const char* device = source == AudioSource::Mic ? nullptr : "@DEFAULT_MONITOR@";
  const char* name = stream_name(source);
  const PulseLibrary& pulse = pulse_library();
  if (!pulse.error.empty()) {
    result.set_value(std::string("Could not open ") + name +
                     " (PulseAudio/PipeWire): " + pulse.error);
    return;
  }
  int error = 0;
  pa_simple* stream = pulse.simple_new(nullptr, "Vantrelo", PA_STREAM_RECORD, device, name, &format,
                                       nullptr, &attr, &error);
  if (!stream) {
    result.set_value(std::string("Could not open ") + name +
                     " (PulseAudio/PipeWire): " + pulse_error_text(pulse, error));
    return;
  }
  result.set_value(std::nullopt);

  const std::string_view label = audio_source_name(source);
  std::vector<char> block(CAPTURE_READ_BYTES, 0);
  while (running->load()) {
    if (pulse.simple_read(stream, block.data(), block.size(), &error) < 0) {
      log_line(std::string("[audio] ") + name + ": " + pulse_error_text(pulse, error));
      break;
    }
    Json payload = {{"d", base64_encode(std::string_view(block.data(), block.size()))},
                    {"s", label}};
    app->emit("overlay", "vantrelo:loopbackPcm", payload);
  }
  pulse.simple_free(stream);
}

Json failure_reply(std::string text) { return Json{{"error", std::move(text)}, {"ok", false}}; }

// Removes the entry of `source` only when it is still this capture, and clears this capture's
// flag either way, so a failed start never stops a newer capture of the source.
void drop_own_capture(AudioCaptureRegistry& registry, AudioSource source,
                      const AudioCapture& capture) {
  std::lock_guard lock(registry.lock);
  auto it = registry.captures.find(source);
  if (it != registry.captures.end() && it->second.id == capture.id) registry.captures.erase(it);
  capture.running->store(false);
}

}  // namespace

void stop_audio_capture(AudioCaptureRegistry& registry, std::optional<AudioSource> source) {
  std::lock_guard lock(registry.lock);
  if (source) {
    auto it = registry.captures.find(*source);
    if (it == registry.captures.end()) return;
    it->second.running->store(false);
    registry.captures.erase(it);
    return;
  }
  for (auto& [_, capture] : registry.captures) capture.running->store(false);
  registry.captures.clear();
}

Result<Json> start_audio_capture(AudioCaptureRegistry& registry, std::shared_ptr<EventSink> app,
                                 AudioSource source) {
  stop_audio_capture(registry, source);

  AudioCapture capture{std::make_shared<std::atomic<bool>>(true), 0};
  {
    std::lock_guard lock(registry.lock);
    capture.id = registry.next_capture_id++;
    // A start that overlapped ours may have registered meanwhile: stop it in this same lock
    // hold, or nobody could stop it any more.
    auto it = registry.captures.find(source);
    if (it != registry.captures.end()) it->second.running->store(false);
    registry.captures[source] = capture;
  }

  std::promise<StartReport> report;
  std::future<StartReport> reported = report.get_future();
  try {
    std::thread(run_audio_capture, std::move(app), source, capture.running, std::move(report))
        .detach();
  } catch (const std::system_error& e) {
    return fail(e.what());
  }

  if (reported.wait_for(AUDIO_START_TIMEOUT) == std::future_status::ready) {
    try {
      StartReport outcome = reported.get();
      if (!outcome) return Json{{"ok", true}, {"sampleRate", CAPTURE_SAMPLE_RATE}};
      drop_own_capture(registry, source, capture);
      return failure_reply(std::move(*outcome));
    } catch (const std::future_error&) {
      // The thread ended without reporting.
    }
  }
  drop_own_capture(registry, source, capture);
  return failure_reply("Audio capture did not start in time");
}

Result<Json> run_audio_start_task(AudioCaptureRegistry& registry, std::shared_ptr<EventSink> app,
                                  AudioSource source) {
  return start_audio_capture(registry, std::move(app), source);
}

}  // namespace vantrelo
