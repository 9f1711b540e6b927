// Paint cost of a streamed answer in the real overlay page: a 50 KB markdown answer (prose,
// lists, code) pushed as 2,000 "vantrelo:llmChunk" events through the real event path, while
// the page times each streaming repaint (its script work plus the layout it causes) and the
// gaps between animation frames. The budget is one frame, 16 ms, for every paint.
// Usage (inside scripts/session): bench_overlay_paint [bytes=51200] [chunks=2000] [gap_ms=2]
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "overlay_bench.hpp"

using namespace vantrelo;
using bench::wait_for;

namespace {

// A long answer of the kind the overlay shows: headings, prose, lists and code blocks.
std::string answer_text(std::size_t bytes) {
  static const char* kParts[] = {
      "## Approach\n\nKeep a **min-heap** of size k while scanning the input once; every element "
      "that beats the heap's smallest replaces it, so the heap always holds the k largest so "
      "far.\n\n",
      "- Time: `O(n log k)` for n elements\n- Space: `O(k)` for the heap\n- Works on streams "
      "too\n\n",
      "```python\nimport heapq\n\ndef top_k(xs, k):\n    heap = []\n    for x in xs:\n"
      "        if len(heap) < k:\n            heapq.heappush(heap, x)\n        elif x > heap[0]:\n"
      "            heapq.heapreplace(heap, x)\n    return sorted(heap, reverse=True)\n```\n\n",
      "| n | k | time |\n|---|---|---|\n| 10^6 | 10 | 0.4 s |\n| 10^7 | 100 | 5 s |\n\n",
      "A follow-up question is usually about duplicates, negative numbers or a sliding window; "
      "each changes only the comparison, not the shape of the loop.\n\n",
  };
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += kParts[i % 5];
  out.resize(bytes);
  return out;
}

// Times each streaming repaint and every frame while the answer arrives.
constexpr std::string_view kProbe = R"JS(
const stats = { paints: [], frames: [], last: 0, running: true };
window.__paintStats = stats;
const original = window.paintStreamingMessage;
window.paintStreamingMessage = function (id) {
  const t0 = performance.now();
  original(id);
  document.getElementById('chat').offsetHeight;  // the layout the paint causes
  stats.paints.push(performance.now() - t0);
};
const tick = (t) => {
  if (stats.last) stats.frames.push(t - stats.last);
  stats.last = t;
  if (stats.running) requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
)JS";

constexpr std::string_view kReport = R"JS(
const s = window.__paintStats;
s.running = false;
const sorted = (v) => v.slice().sort((a, b) => a - b);
const pct = (v, q) => { const x = sorted(v); return x.length ? x[Math.min(x.length - 1, Math.ceil(q * x.length) - 1)] : 0; };
return { paints: s.paints.length, p50: pct(s.paints, 0.5), p99: pct(s.paints, 0.99),
         worst: pct(s.paints, 1), frames: s.frames.length, worstFrame: pct(s.frames, 1),
         p99Frame: pct(s.frames, 0.99), length: messages[1].content.length };
)JS";

struct Feed {
  std::string text;
  std::size_t chunks = 0, next = 0, step = 0;
};

gboolean push_chunk(gpointer data) {
  auto* feed = static_cast<Feed*>(data);
  std::size_t at = feed->next * feed->step;
  std::size_t len = feed->next + 1 == feed->chunks ? feed->text.size() - at : feed->step;
  shell::emit("overlay", "vantrelo:llmChunk",
              {{"conversationId", "bench-c"},
               {"messageId", "bench-a"},
               {"text", feed->text.substr(at, len)}});
  return ++feed->next < feed->chunks ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t bytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 51200;
  std::size_t chunks = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
  unsigned gap_ms = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2;
  auto home =
      std::filesystem::temp_directory_path() / ("vantrelo-paint-" + std::to_string(getpid()));
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  if (!bench::start_app("app.vantrelo.bench.paint")) return 2;
  if (!bench::open_overlay("typeof paintStreamingMessage === 'function'",
                           std::string(kProbe) + std::string(bench::kStreamingAnswer)))
    return 1;

  Feed feed{answer_text(bytes), chunks, 0, bytes / chunks};
  g_timeout_add(gap_ms, push_chunk, &feed);
  if (!wait_for("messages[1].content.length === " + std::to_string(bytes), 120)) {
    std::fprintf(stderr, "the answer did not arrive whole\n");
    return 1;
  }
  // The last paint lands within one coalescing window.
  bench::pump_for(300);
  auto report = shell::run_page_script("overlay", kReport);
  if (!report.ok()) {
    std::fprintf(stderr, "report: %s\n", report.error().c_str());
    return 1;
  }
  const Json& r = *report;
  std::printf(
      "PAINT overlay bytes=%zu chunks=%zu gap_ms=%u paints=%d p50_ms=%.2f p99_ms=%.2f "
      "worst_ms=%.2f "
      "frames=%d worst_frame_ms=%.1f p99_frame_ms=%.1f budget_ms=16 %s\n",
      bytes, chunks, gap_ms, r["paints"].get<int>(), r["p50"].get<double>(), r["p99"].get<double>(),
      r["worst"].get<double>(), r["frames"].get<int>(), r["worstFrame"].get<double>(),
      r["p99Frame"].get<double>(), r["worst"].get<double>() < 16 ? "within" : "OVER");
  std::fflush(stdout);
  std::filesystem::remove_all(home);
  _exit(0);
}
