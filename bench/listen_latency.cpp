// Listening through the real overlay page: bursts of a buzz played into the session's default
// output reach a speech socket on 127.0.0.1 as 16 kHz PCM. For each burst it measures the time
// from the native read of the block holding its onset (the "vantrelo:loopbackPcm" push, made
// right after the read) to the arrival at the socket of the PCM frame holding that onset, with
// the stages in between (the push reaching the page, the bridge's buffer playing into its media
// stream, the page's tap handing over the block); and the spacing of the audio blocks as read and
// as the page receives them. Both with the page idle and while it renders a streamed answer that
// grows past 50 KB (46 KB of it shown when the phase starts, the rest streamed at a fast model's
// pace). Budgets: p99 from read to frame 250 ms idle, 300 ms while the answer streams (the road has
// ~200 ms built in: the playback lead, the tap's 4096-sample blocks); blocks 60 ± 5 ms apart.
//
// Usage (inside scripts/session): bench_listen_latency [bursts=100]
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config_store.hpp"
#include "overlay_bench.hpp"
#include "support/fake_backend.hpp"
#include "token/token_store.hpp"
#include "util/base64.hpp"

extern char** environ;

using namespace vantrelo;
using bench::pump_for;
using bench::wait_for;

namespace {

// Milliseconds of the wall clock, the one clock this process and the web process share.
double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Finds the onsets of bursts in a stream of samples: a sample reaching a tenth of full scale
// after at least 200 ms (at 16 kHz) below it. The page's probe below does the same.
class Onsets {
 public:
  template <typename Sample>
  bool feed(const Sample* samples, std::size_t n, double full_scale) {
    bool found = false;
    for (std::size_t i = 0; i < n; ++i) {
      const double v = std::fabs(static_cast<double>(samples[i])) / full_scale;
      if (v >= 0.1 && quiet_ >= 3200) found = true;
      quiet_ = v < 0.1 ? quiet_ + 1 : 0;
    }
    return found;
  }

 private:
  std::size_t quiet_ = 0;
};

struct Timeline {
  std::mutex lock;
  bool recording = false;
  std::vector<double> reads;   // every system block, wall ms
  std::vector<double> onsets;  // blocks holding an onset
  std::vector<double> frames;  // socket frames holding an onset
};

// Forwards every push to the shell, noting when each system audio block was read.
class TimingSink : public EventSink {
 public:
  TimingSink(std::shared_ptr<EventSink> next, Timeline& timeline)
      : next_(std::move(next)), timeline_(timeline) {}
  void emit(std::string_view window, std::string_view event, const Json& payload) override {
    if (event == "vantrelo:loopbackPcm" && json_string_or_empty(payload, "s") == "system") {
      const double now = wall_ms();
      const auto bytes = base64_decode(json_string_or_empty(payload, "d")).value_or("");
      std::vector<float> samples(bytes.size() / 4);
      std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
      const bool onset = onsets_.feed(samples.data(), samples.size(), 1.0);
      std::lock_guard lock(timeline_.lock);
      if (timeline_.recording) {
        timeline_.reads.push_back(now);
        if (onset) timeline_.onsets.push_back(now);
      }
    }
    next_->emit(window, event, payload);
  }

 private:
  std::shared_ptr<EventSink> next_;
  Timeline& timeline_;
  Onsets onsets_;
};

// In the page: when each system block arrives, which arrivals hold an onset, when the bridge
// has scheduled the buffer holding it to play into its media stream, and when the tap hands over
// the block holding it (seen where the tap's block becomes 16-bit samples).
constexpr std::string_view kPageProbe = R"JS(
const detector = () => {
  let quiet = 0;
  return (samples, full) => {
    let found = false;
    for (const x of samples) {
      const v = Math.abs(x) / full;
      if (v >= 0.1 && quiet >= 3200) found = true;
      quiet = v < 0.1 ? quiet + 1 : 0;
    }
    return found;
  };
};
const arrived = detector();
const tapped = detector();
const now = () => performance.timeOrigin + performance.now();
window.__listen = { recording: false, arrivals: [], arrive: [], play: [], tap: [], long: [] };
// How long the page thread held on to its work: a 10 ms timer that came more than 50 ms late
// waited behind a task that long (the engine reports no long-task entries).
{
  let due = performance.now() + 10;
  const tick = () => {
    const t = performance.now();
    if (__listen.recording && t - due > 50) __listen.long.push(t - due);
    due = t + 10;
    setTimeout(tick, 10);
  };
  setTimeout(tick, 10);
}
window.addEventListener('vantrelo:loopbackPcm', (e) => {
  const p = e.detail;
  if (!p || p.s !== 'system') return;
  const t = now();
  const bin = atob(p.d);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  const onset = arrived(new Float32Array(bytes.buffer), 1);
  if (!__listen.recording) return;
  __listen.arrivals.push(t);
  if (onset) __listen.arrive.push(t);
});
const scheduled = detector();
const start = AudioBufferSourceNode.prototype.start;
AudioBufferSourceNode.prototype.start = function (when, ...rest) {
  if (this.buffer && when) {
    const lead = (when - this.context.currentTime) * 1000;
    if (scheduled(this.buffer.getChannelData(0), 1) && __listen.recording) {
      __listen.play.push(now() + lead);
    }
  }
  return start.call(this, when, ...rest);
};
const convert = resampleToInt16;
window.resampleToInt16 = function (block, rate) {
  const out = convert(block, rate);
  if (tapped(out, 32768) && __listen.recording) __listen.tap.push(now());
  return out;
};
document.getElementById('listen-toggle').click();
return null;
)JS";

// `bursts` times: 100 ms of a 200 Hz sawtooth at half scale, then 300 ms of silence; 16 kHz
// 16-bit mono.
void write_bursts(const std::filesystem::path& path, int bursts) {
  std::vector<std::int16_t> pcm;
  for (int b = 0; b < bursts; ++b) {
    for (int i = 0; i < 1600; ++i) {
      const double phase = std::fmod(i * 200.0 / 16000.0, 1.0);
      pcm.push_back(static_cast<std::int16_t>((phase * 2 - 1) * 0.5 * 32767));
    }
    pcm.insert(pcm.end(), 4800, 0);
  }
  const auto le = [](std::string& out, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string wav = "RIFF";
  le(wav, 36 + 2 * pcm.size(), 4);
  wav += "WAVEfmt ";
  le(wav, 16, 4), le(wav, 1, 2), le(wav, 1, 2), le(wav, 16000, 4), le(wav, 32000, 4);
  le(wav, 2, 2), le(wav, 16, 2);
  wav += "data";
  le(wav, 2 * pcm.size(), 4);
  wav.append(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
  std::ofstream(path, std::ios::binary) << wav;
}

// Plays the file into the default output, running the loop until it has played.
bool play(const std::filesystem::path& wav) {
  std::string file = wav.string();
  char* argv[] = {const_cast<char*>("paplay"), file.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return false;
  int status = -1;
  while (waitpid(pid, &status, WNOHANG) != pid) pump_for(5);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(q * v.size())) - 1)];
}

// Pairs each time of `from` with the first unpaired time of `to` after it.
std::vector<double> delays(const std::vector<double>& from, const std::vector<double>& to) {
  std::vector<double> out;
  std::size_t j = 0;
  for (double t : from) {
    while (j < to.size() && to[j] < t) ++j;
    if (j == to.size()) break;
    out.push_back(to[j++] - t);
  }
  return out;
}

std::vector<double> gaps(const std::vector<double>& times) {
  std::vector<double> out;
  for (std::size_t i = 1; i < times.size(); ++i) out.push_back(times[i] - times[i - 1]);
  return out;
}

// The streaming answer as it stands when the phase begins: 46 KB of markdown (paragraphs, lists,
// code), streamed in as the page gets an answer, in 1,000 chunks.
void stream_long_answer() {
  const std::string part =
      "## Step\n\nKeep a **min-heap** of size k; each new value that beats the top replaces it, "
      "so the heap always holds the k largest seen so far.\n\n- `O(n log k)` time\n- `O(k)` "
      "memory\n\n```js\nfunction topK(xs, k) {\n  const h = new MinHeap();\n  for (const x of xs) "
      "{ h.push(x); if (h.size > k) h.pop(); }\n  return h.items();\n}\n```\n\n";
  std::string text;
  while (text.size() < 46000) text += part;
  const std::size_t chunk = text.size() / 1000 + 1;
  for (std::size_t at = 0; at < text.size(); at += chunk) {
    shell::emit("overlay", "vantrelo:llmChunk",
                {{"conversationId", "bench-c"},
                 {"messageId", "bench-a"},
                 {"text", text.substr(at, chunk)}});
    if ((at / chunk) % 20 == 0) pump_for(5);
  }
}

// A streamed answer at a fast model's pace: about 400 characters a second.
struct Answer {
  bool running = false;
  std::size_t pieces = 0;
};

gboolean push_piece(gpointer data) {
  auto* a = static_cast<Answer*>(data);
  if (!a->running) return G_SOURCE_REMOVE;
  static const char* kPieces[] = {"Keep a **min-heap** ",  "of size k; each new ",
                                  "value that beats ",     "the top replaces it.\n\n",
                                  "- `O(n log k)` time\n", "- `O(k)` memory\n\n"};
  shell::emit("overlay", "vantrelo:llmChunk",
              {{"conversationId", "bench-c"},
               {"messageId", "bench-a"},
               {"text", kPieces[a->pieces++ % 6]}});
  return G_SOURCE_CONTINUE;
}

struct Phase {
  std::vector<double> latency, to_page, lead, to_tap, to_socket, read_gaps, page_gaps, long_tasks;
  std::size_t pieces = 0;
};

Phase run_phase(Timeline& timeline, const std::filesystem::path& wav, bool answering) {
  Answer answer;
  if (answering) {
    // The answer as it stands when the phase begins is shown first; what is measured is the
    // answer streaming on from there.
    (void)shell::run_page_script("overlay", bench::kStreamingAnswer);
    stream_long_answer();
    pump_for(5000);
  }
  {
    std::lock_guard lock(timeline.lock);
    timeline.reads.clear();
    timeline.onsets.clear();
    timeline.frames.clear();
    timeline.recording = true;
  }
  (void)shell::run_page_script(
      "overlay",
      "Object.assign(__listen, {recording: true, arrivals: [], arrive: [], play: [], tap: [], long: []});");
  if (answering) {
    answer.running = true;
    g_timeout_add(50, push_piece, &answer);
  }
  if (!play(wav)) std::fprintf(stderr, "paplay failed\n");
  pump_for(1500);
  answer.running = false;
  auto result = shell::run_page_script("overlay", "__listen.recording = false; return __listen;");
  const Json page = result.ok() ? *result : Json::object();
  const auto times = [&](const char* key) {
    return page.contains(key) ? page[key].get<std::vector<double>>() : std::vector<double>();
  };
  Phase r;
  r.pieces = answer.pieces;
  std::lock_guard lock(timeline.lock);
  timeline.recording = false;
  r.latency = delays(timeline.onsets, timeline.frames);
  r.to_page = delays(timeline.onsets, times("arrive"));
  r.lead = delays(times("arrive"), times("play"));
  r.to_tap = delays(times("play"), times("tap"));
  r.to_socket = delays(times("tap"), timeline.frames);
  r.read_gaps = gaps(timeline.reads);
  r.page_gaps = gaps(times("arrivals"));
  r.long_tasks = times("long");
  return r;
}

void report(const char* phase, const Phase& r, int bursts, double budget) {
  const double p99 = percentile(r.latency, 0.99);
  const auto stage = [](const char* name, const std::vector<double>& v) {
    std::printf(" %s %.1f/%.1f", name, percentile(v, 0.5), percentile(v, 0.99));
  };
  std::printf(
      "LISTEN latency phase=%s bursts=%d measured=%zu p50_ms=%.1f p99_ms=%.1f worst_ms=%.1f "
      "budget_p99_ms=%.0f %s | stages p50/p99:",
      phase, bursts, r.latency.size(), percentile(r.latency, 0.5), p99, percentile(r.latency, 1.0),
      budget, p99 <= budget ? "within" : "OVER");
  // The bridge's schedule lead (its buffer plays this long after it arrived), then the media
  // stream's way into the page's audio context and the tap's block filling.
  stage("read->page", r.to_page);
  stage("schedule-lead", r.lead);
  stage("play->tap", r.to_tap);
  stage("tap->socket", r.to_socket);
  double total = 0;
  for (double d : r.long_tasks) total += d;
  std::printf(" | page thread held over 50 ms: %zu times, longest %.0f ms, %.0f ms in all\n",
              r.long_tasks.size(),
              percentile(r.long_tasks, 1.0), total);
  const auto within = [](const std::vector<double>& g) {
    return !g.empty() && percentile(g, 0.01) >= 55 && percentile(g, 0.99) <= 65;
  };
  std::printf(
      "LISTEN spacing phase=%s read: blocks=%zu p1_ms=%.1f p50_ms=%.1f p99_ms=%.1f %s | page: "
      "blocks=%zu p1_ms=%.1f p50_ms=%.1f p99_ms=%.1f %s | budget_ms=60+-5",
      phase, r.read_gaps.size() + 1, percentile(r.read_gaps, 0.01), percentile(r.read_gaps, 0.5),
      percentile(r.read_gaps, 0.99), within(r.read_gaps) ? "within" : "OVER",
      r.page_gaps.size() + 1, percentile(r.page_gaps, 0.01), percentile(r.page_gaps, 0.5),
      percentile(r.page_gaps, 0.99), within(r.page_gaps) ? "within" : "OVER");
  if (r.pieces) std::printf(" | answer pieces=%zu", r.pieces);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int bursts = argc > 1 ? std::atoi(argv[1]) : 100;
  auto home =
      std::filesystem::temp_directory_path() / ("vantrelo-listen-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);

  Timeline timeline;
  testing::FakeBackend backend;
  backend.on("GET", "/health", testing::Reply::json(200, {{"ok", true}}));
  backend.on("GET", "/v1/stt/realtime",
             testing::Reply::json(200, {{"enabled", true}, {"language", "en"}}));
  testing::WsScript speech;
  speech.protocols = {"bearer"};
  speech.on_open = [](testing::WsSession& s) { s.send_text(R"({"type":"ready"})"); };
  auto frame_onsets = std::make_shared<Onsets>();
  speech.on_message = [&timeline, frame_onsets](testing::WsSession&, const testing::WsMessage& m) {
    if (!m.binary) return;
    const double now = wall_ms();
    std::vector<std::int16_t> samples(m.data.size() / 2);
    std::memcpy(samples.data(), m.data.data(), samples.size() * 2);
    if (!frame_onsets->feed(samples.data(), samples.size(), 32768.0)) return;
    std::lock_guard lock(timeline.lock);
    if (timeline.recording) timeline.frames.push_back(now);
  };
  backend.on_websocket("/v1/stt/stream", speech);
  setenv("VANTRELO_SERVER_URL", backend.base_url().c_str(), 1);

  if (!bench::start_app("app.vantrelo.bench.listen")) return 2;
  AppState& app = *app_state_handle();
  app.token->set_token("bench-token");
  // Listening is switched on by the probe, as a user would.
  set_config_value(*app.config, "autoListen", false);
  app.events = std::make_shared<TimingSink>(app.events, timeline);
  if (!bench::open_overlay("typeof startSystemAudioCapture === 'function'", kPageProbe)) return 1;
  if (!wait_for("sttRealtimeActive && isSystemAudioCapturing", 30)) {
    std::fprintf(stderr, "listening did not start on the realtime path\n");
    return 1;
  }
  pump_for(2000);  // the monitor's first blocks can take a moment

  const auto wav = home / "bursts.wav";
  write_bursts(wav, bursts);
  report("idle", run_phase(timeline, wav, false), bursts, 250);
  report("answering", run_phase(timeline, wav, true), bursts, 300);
  // After the answer: whatever the answer held up is gone again.
  (void)shell::run_page_script("overlay", "currentAiId = null; streaming = false; return null;");
  report("after", run_phase(timeline, wav, false), bursts, 250);

  std::filesystem::remove_all(home);
  _exit(0);
}
