// What answers cost the overlay page, in the real page and against a bare web view that sets
// the same answer as plain text in the same chunks. One case per run:
//   stream KIND BYTES CHUNKS [floor]  an answer pushed as CHUNKS "vantrelo:llmChunk" events
//       through the real event path (KIND: mixed = prose, lists, tables and code; words = one
//       paragraph of words; nospace = one unbroken token; code = a lead line leaving `<code>`
//       open, then paragraphs of three inline code spans each; bold = a lead line leaving `<b>`
//       open, then paragraphs each with a word in `<b>` of raw HTML; code-untagged and
//       bold-untagged = the same without the tag left open), while the page records its long
//       tasks, frames and streaming paints, and a key put into the composer every 50 ms is
//       timed to its painted echo; the page process's CPU time over the whole answer;
//   questions N   N questions answered in a row (the page's own road from Send to the end of
//       the answer, five pieces each): the page's time and CPU per question at the start and
//       at the end, and the page process's memory after them and after an empty chat is shown,
//       then how many of the left conversation's elements and records are still reachable once
//       the collector has run;
//   reopen KIND BYTES  a stored conversation whose answer is BYTES of KIND opened, with keys put
//       into the composer every 50 ms, until the whole answer shows: its longest stall and key
//       echo;
//   history  a stored conversation of 1,000 messages opened (click to first rows painted),
//       then "Show older conversations" pressed to the 25th page of the history list.
// Prints one line per case, "PAINT key=value ...". Inside scripts/session:
//   bench_overlay_paint stream mixed 51200 2000
#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "overlay_bench.hpp"
#include "support/page_collector.hpp"

using namespace vantrelo;
using bench::pump_for;
using bench::wait_for;

namespace {

double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A long answer of the kind the overlay shows: headings, prose, lists, tables and code blocks.
std::string mixed_text(std::size_t bytes) {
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

// One paragraph: words, a line feed now and then, never a blank line.
std::string words_text(std::size_t bytes) {
  static const char* kWords[] = {"the",      "heap",   "keeps", "**largest**", "values", "while",
                                 "scanning", "`once`", "and",   "replaces",    "its",    "top"};
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += kWords[i % 12];
    out += (i % 17 == 16) ? "\n" : " ";
  }
  out.resize(bytes);
  return out;
}

// A lead line that leaves `<code>` or `<b>` open (`open`; else the same line without the tag),
// then paragraphs each naming that tag again: three inline code spans, or a word in raw `<b>`.
std::string tagged_text(bool code, bool open, std::size_t bytes) {
  std::string out = std::string("Lead ") + (open ? (code ? "<code>" : "<b>") : "") + "left open.\n\n";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += "Line " + std::to_string(i) +
           (code ? " uses `top_k`, `heapq.nlargest` and `sorted` here.\n\n"
                 : " keeps a <b>min-heap</b> of size k while it scans.\n\n");
  }
  out.resize(bytes);
  return out;
}

std::string nospace_text(std::size_t bytes) {
  std::string out;
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < bytes; ++i) out += kChars[(i * 7 + i / 64) % 64];
  return out;
}

// The engine's web processes that are our children: their /proc folder and CPU time (user +
// system) so far, in ms.
struct PageProcess {
  std::filesystem::path dir;
  double cpu_ms = 0;
};

std::vector<PageProcess> page_processes() {
  std::vector<PageProcess> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (!(comm >> name) || name.rfind("WebKitWebProces", 0) != 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    long ppid = 0, utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 4) ppid = std::atol(field.c_str());
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) stime = std::atol(field.c_str());
    }
    if (ppid == getpid())
      out.push_back({entry.path(), (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK)});
  }
  return out;
}

double page_cpu_ms() {
  double total = 0;
  for (const auto& p : page_processes()) total += p.cpu_ms;
  return total;
}

// The page process's proportional share of memory, MB.
double page_memory_mb() {
  double total = 0;
  for (const auto& p : page_processes()) {
    std::ifstream rollup(p.dir / "smaps_rollup");
    std::string key;
    double kb = 0;
    while (rollup >> key) {
      if (key == "Pss:" && rollup >> kb) {
        total += kb / 1024;
        break;
      }
    }
  }
  return total;
}

// What the page records while an answer arrives: long tasks, frame gaps, streaming paints (in
// the overlay) and the echo of keys put into the composer.
constexpr std::string_view kProbe = R"JS(
const stats = { paints: [], frames: [], last: 0, running: true, longTasks: [], echoes: [], checks: [] };
window.__paintStats = stats;
if (typeof paintStreamingMessage === 'function') {
  const original = paintStreamingMessage;
  paintStreamingMessage = function (id) {
    const t0 = performance.now();
    original(id);
    document.getElementById('chat').offsetHeight;  // the layout the paint causes
    stats.paints.push(performance.now() - t0);
  };
}
// The look at what an answer shows once its paints settle, a slice a frame (each call: a wait
// for its long texts, or a slice of the look).
if (typeof checkShownWhole === 'function') {
  const original = checkShownWhole;
  checkShownWhole = function (...args) {
    const t0 = performance.now();
    original(...args);
    stats.checks.push(performance.now() - t0);
  };
}
try {
  new PerformanceObserver((list) => { for (const e of list.getEntries()) stats.longTasks.push(e.duration); })
    .observe({ entryTypes: ['longtask'] });
} catch (e) {}
const tick = (t) => {
  if (stats.last) stats.frames.push(t - stats.last);
  stats.last = t;
  if (stats.running) requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
// A key into the composer: its text changes now, and the time is taken when that is painted.
window.__echo = (sentAt) => {
  const field = document.getElementById('question-input') || document.getElementById('k');
  field.value += 'x';
  requestAnimationFrame(() => stats.echoes.push(Date.now() - sentAt));
  return null;
};
window.addEventListener('bench:echo', (e) => window.__echo(e.detail.sentAt));
return null;
)JS";

constexpr std::string_view kReport = R"JS(
const s = window.__paintStats;
s.running = false;
const sorted = (v) => v.slice().sort((a, b) => a - b);
const pct = (v, q) => { const x = sorted(v); return x.length ? x[Math.min(x.length - 1, Math.ceil(q * x.length) - 1)] : 0; };
return { paints: s.paints.length, p50: pct(s.paints, 0.5), p99: pct(s.paints, 0.99),
         worst: pct(s.paints, 1), frames: s.frames.length, worstFrame: pct(s.frames, 1),
         p99Frame: pct(s.frames, 0.99), longest: pct(s.longTasks, 1), longTasks: s.longTasks.length,
         echoes: s.echoes.length, echoP99: pct(s.echoes, 0.99), echoWorst: pct(s.echoes, 1),
         checks: s.checks.length, checkWorst: pct(s.checks, 1),
         checkTotal: s.checks.reduce((a, b) => a + b, 0) };
)JS";

// The bare web view: a page that shows the answer as plain text and has a text field.
struct Floor {
  WebKitWebView* view = nullptr;
};

Floor floor_page;

Result<Json> run_floor_script(std::string_view script) {
  struct Wait {
    bool done = false;
    Result<Json> result = fail("no reply");
  } wait;
  webkit_web_view_call_async_javascript_function(
      floor_page.view, std::string(script).c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), res, &error);
        if (!value) {
          w->result = fail(error ? error->message : "failed");
          if (error) g_error_free(error);
        } else {
          char* text = jsc_value_to_json(value, 0);
          auto parsed = parse_json(text ? text : "null");
          if (parsed)
            w->result = *parsed;
          else
            w->result = fail("unreadable reply");
          g_free(text);
          g_object_unref(value);
        }
        w->done = true;
      },
      &wait);
  while (!wait.done) g_main_context_iteration(nullptr, TRUE);
  return wait.result;
}

bool open_floor() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 640);
  floor_page.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(floor_page.view));
  webkit_web_view_load_html(
      floor_page.view,
      "<!doctype html><html><body style='margin:0;background:#111;color:#ddd'>"
      "<textarea id=k></textarea><div id=t style='white-space:pre-wrap;"
      "overflow-wrap:anywhere;height:560px;overflow:auto'></div></body></html>",
      "about:blank");
  gtk_widget_show_all(window);
  for (int i = 0; i < 3000; ++i) {
    auto r = run_floor_script(
        "return document.readyState === 'complete' && !!document.getElementById('t');");
    if (r.ok() && *r == Json(true)) return true;
    pump_for(10);
  }
  return false;
}

Result<Json> page_script(bool floor, std::string_view script) {
  return floor ? run_floor_script(script) : shell::run_page_script("overlay", script);
}

struct Feed {
  bool floor = false;
  std::string text;
  std::size_t chunks = 0, next = 0, step = 0;
};

gboolean push_chunk(gpointer data) {
  auto* feed = static_cast<Feed*>(data);
  std::size_t at = feed->next * feed->step;
  std::size_t len = feed->next + 1 == feed->chunks ? feed->text.size() - at : feed->step;
  std::string piece = feed->text.substr(at, len);
  if (feed->floor) {
    // The same text through the same engine call as the product's events, appended as text.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "text", g_variant_new_string(piece.c_str()));
    webkit_web_view_call_async_javascript_function(
        floor_page.view, "document.getElementById('t').append(text); return null;", -1,
        g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
  } else {
    shell::emit("overlay", "vantrelo:llmChunk",
                {{"conversationId", "bench-c"}, {"messageId", "bench-a"}, {"text", piece}});
  }
  return ++feed->next < feed->chunks ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

struct Echo {
  bool floor = false;
  bool running = true;
};

gboolean send_echo(gpointer data) {
  auto* echo = static_cast<Echo*>(data);
  if (!echo->running) return G_SOURCE_REMOVE;
  if (echo->floor) {
    char script[96];
    std::snprintf(script, sizeof script, "return window.__echo(%.0f);", wall_ms());
    webkit_web_view_call_async_javascript_function(floor_page.view, script, -1, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  } else {
    // Through the same queue as the answer's pieces, to a listener of the probe.
    shell::emit("overlay", "bench:echo", {{"sentAt", wall_ms()}});
  }
  return G_SOURCE_CONTINUE;
}

std::string answer_text(const std::string& kind, std::size_t bytes) {
  if (kind == "words") return words_text(bytes);
  if (kind == "nospace") return nospace_text(bytes);
  if (kind.starts_with("code") || kind.starts_with("bold"))
    return tagged_text(kind.starts_with("code"), !kind.ends_with("-untagged"), bytes);
  return mixed_text(bytes);
}

int stream_case(const std::string& kind, std::size_t bytes, std::size_t chunks, bool floor) {
  std::string text = answer_text(kind, bytes);
  if (floor) {
    if (!open_floor()) return 1;
  } else if (!bench::open_overlay("typeof paintStreamingMessage === 'function'",
                                  bench::kStreamingAnswer)) {
    return 1;
  }
  if (!page_script(floor, kProbe).ok()) return 1;
  if (const char* extra = getenv("PAINT_PROBE")) (void)page_script(floor, extra);
  pump_for(300);
  // What the answer costs is counted from its first piece: the frames of the window opening
  // and the panel expanding before it are not the answer's.
  (void)page_script(floor,
                    "const s = window.__paintStats; s.frames = []; s.longTasks = []; s.last = 0;"
                    " return null;");
  Feed feed{floor, text, chunks, 0, bytes / chunks};
  Echo echo{floor};
  const double cpu0 = page_cpu_ms();
  const double t0 = wall_ms();
  g_timeout_add(2, push_chunk, &feed);
  g_timeout_add(50, send_echo, &echo);
  const std::string arrived =
      floor ? "document.getElementById('t').textContent.length === " + std::to_string(bytes)
            : "messages[1].content.length === " + std::to_string(bytes);
  bool whole = false;
  for (int i = 0; i < 60000 && !whole; ++i) {
    auto r = page_script(floor, "return !!(" + arrived + ");");
    whole = r.ok() && *r == Json(true);
    if (!whole) pump_for(20);
  }
  if (!whole) {
    std::fprintf(stderr, "the answer did not arrive whole\n");
    return 1;
  }
  if (!floor) {
    // The end of the answer: its last paint, as the page makes it.
    (void)shell::run_page_script(
        "overlay",
        "handleLlmDone({conversationId: 'bench-c', messageId: 'bench-a'}); return null;");
    // Its paints go on in slices until the whole text is read.
    wait_for("answerViews.size === 0 && !longTextsPending()", 600);
  }
  pump_for(300);
  // A probe that measures after the answer says when it is done.
  if (getenv("PAINT_PROBE")) {
    for (int i = 0; i < 60000; ++i) {
      auto r = page_script(floor, "return !window.__extra || window.__extra.done !== false;");
      if (r.ok() && *r == Json(true)) break;
      pump_for(10);
    }
  }
  echo.running = false;
  const double cpu = page_cpu_ms() - cpu0;
  const double elapsed = wall_ms() - t0;
  auto report = page_script(floor, kReport);
  if (!report.ok()) {
    std::fprintf(stderr, "report: %s\n", report.error().c_str());
    return 1;
  }
  if (getenv("PAINT_PROBE")) {
    auto extra = page_script(floor, "return window.__extra || null;");
    if (extra.ok()) std::printf("EXTRA %s\n", dump_compact(*extra).c_str());
  }
  const Json& r = *report;
  std::printf(
      "PAINT stream page=%s kind=%s bytes=%zu chunks=%zu paints=%d p50_ms=%.2f p99_ms=%.2f "
      "worst_ms=%.2f frames=%d worst_frame_ms=%.1f p99_frame_ms=%.1f longest_task_ms=%.1f "
      "long_tasks=%d echoes=%d echo_p99_ms=%.1f echo_worst_ms=%.1f page_cpu_ms=%.0f "
      "elapsed_ms=%.0f check_slices=%d check_worst_ms=%.1f check_total_ms=%.1f\n",
      floor ? "floor" : "product", kind.c_str(), bytes, chunks, r["paints"].get<int>(),
      r["p50"].get<double>(), r["p99"].get<double>(), r["worst"].get<double>(),
      r["frames"].get<int>(), r["worstFrame"].get<double>(), r["p99Frame"].get<double>(),
      r["longest"].get<double>(), r["longTasks"].get<int>(), r["echoes"].get<int>(),
      r["echoP99"].get<double>(), r["echoWorst"].get<double>(), cpu, elapsed,
      r["checks"].get<int>(), r["checkWorst"].get<double>(), r["checkTotal"].get<double>());
  return 0;
}

// The page's road of one question with the native ask stood in for in the page: the answer's
// pieces and its end come as pushed events, as from the native side.
constexpr std::string_view kQuestionStub = R"JS(
conversationId = 'bench-c';
messages = [];
renderMessages();
expandPanel();
api.askLLM = (ask) => new Promise((resolve) => { window.__ask = { id: ask.messageId, resolve }; });
window.__ask = null;
return null;
)JS";

int questions_case(int count) {
  if (!bench::open_overlay("typeof handleSend === 'function'", kQuestionStub)) return 1;
  if (const char* extra = getenv("PAINT_PROBE")) (void)shell::run_page_script("overlay", extra);
  pump_for(300);
  std::vector<double> page_ms, cpu_ms;
  static const char* kPieces[] = {"Keep a **min-heap** ", "of size k; each new value ",
                                  "that beats the top replaces it.\n\n", "- `O(n log k)` time\n",
                                  "- `O(k)` memory\n"};
  for (int q = 0; q < count; ++q) {
    const double cpu0 = page_cpu_ms();
    auto sent = shell::run_page_script(
        "overlay",
        "window.__t0 = performance.now(); document.getElementById('question-input').value = "
        "'Question " +
            std::to_string(q) + "?'; handleSend(); return null;");
    if (!wait_for("window.__ask", 10)) return 1;
    auto id = shell::run_page_script("overlay", "return window.__ask.id;");
    const std::string answer = id.ok() ? id->get<std::string>() : "";
    std::string text;
    for (const char* piece : kPieces) {
      shell::emit("overlay", "vantrelo:llmChunk",
                  {{"conversationId", "bench-c"}, {"messageId", answer}, {"text", piece}});
      text += piece;
      pump_for(2);
    }
    shell::emit("overlay", "vantrelo:llmDone",
                {{"conversationId", "bench-c"},
                 {"messageId", answer},
                 {"text", text},
                 {"usage", {{"in", 1}, {"out", 1}}}});
    auto took = shell::run_page_script(
        "overlay",
        "await new Promise((r) => { const w = () => streaming ? setTimeout(w, 1) : "
        "requestAnimationFrame(r); w(); });"
        "const t = performance.now() - window.__t0; window.__ask.resolve({success: true}); "
        "window.__ask = null; return t;");
    if (!took.ok()) return 1;
    page_ms.push_back(took->get<double>());
    cpu_ms.push_back(page_cpu_ms() - cpu0);
  }
  auto mean = [](const std::vector<double>& v, std::size_t from, std::size_t n) {
    double s = 0;
    for (std::size_t i = from; i < from + n; ++i) s += v[i];
    return s / n;
  };
  if (getenv("PAINT_PROBE")) {
    auto extra = shell::run_page_script("overlay", "return window.__extra || null;");
    if (extra.ok()) std::printf("EXTRA %s\n", dump_compact(*extra).c_str());
  }
  const std::size_t n = std::min<std::size_t>(10, page_ms.size());
  pump_for(2000);
  const double after = page_memory_mb();
  // Weak references to the conversation's elements and records: whether leaving it lets the
  // collector take them.
  auto held = shell::run_page_script(
      "overlay",
      "const els = [...document.querySelectorAll('#chat [data-msg-id]')];"
      "window.__left = els.map((e) => new WeakRef(e)).concat(messages.map((m) => new WeakRef(m)));"
      "return window.__left.length;");
  (void)shell::run_page_script("overlay", "applyConversation(null); return null;");
  pump_for(5000);
  const double emptied = page_memory_mb();
  // Last: the collection is forced with garbage of its own, which the allocator keeps.
  auto alive = shell::run_page_script("overlay", vantrelo::testing::kCollectLeftScript);
  std::printf(
      "PAINT questions count=%d first_page_ms=%.2f last_page_ms=%.2f first_cpu_ms=%.2f "
      "last_cpu_ms=%.2f pss_after_mb=%.1f pss_empty_chat_mb=%.1f "
      "left_objects=%d left_alive=%d\n",
      count, mean(page_ms, 0, n), mean(page_ms, page_ms.size() - n, n), mean(cpu_ms, 0, n),
      mean(cpu_ms, cpu_ms.size() - n, n), after, emptied, held.ok() ? held->get<int>() : -1,
      alive.ok() ? alive->get<int>() : -1);
  return 0;
}

// A stored conversation of 1,000 messages and a history of 25 pages, as the native side gives
// them, answered in the page.
constexpr std::string_view kHistoryStub = R"JS(
const text = (i) => i % 2 ? '## Answer ' + i + '\n\nKeep a **min-heap** of size k.\n\n```python\nimport heapq\nheapq.nlargest(k, xs)\n```\n\n- time `O(n log k)`\n- space `O(k)`\n'
                          : 'Question ' + i + ': how would you find the top k of a stream?';
window.__record = { id: 'bench-h', title: 'Long', mode: 'general',
  messages: Array.from({ length: 1000 }, (_, i) => ({ id: 'm' + i, role: i % 2 ? 'ai' : 'user', content: text(i), status: 'complete' })) };
api.conversations.setActive = async () => ({ success: true });
api.conversations.get = async () => ({ success: true, conversation: window.__record });
api.conversations.list = async (q) => {
  const page = q && q.cursor ? Number(q.cursor) : 0;
  const conversations = Array.from({ length: 50 }, (_, i) => ({ id: 'h' + (page * 50 + i), title: 'Conversation ' + (page * 50 + i),
    mode: 'general', updatedAt: new Date().toISOString(), messageCount: 4, status: 'complete' }));
  return { success: true, conversations, nextCursor: page < 30 ? String(page + 1) : null };
};
expandPanel();
return null;
)JS";

// A stored conversation whose answer is `text`, opened as from the history list.
int reopen_case(const std::string& kind, std::size_t bytes) {
  const std::string text = answer_text(kind, bytes);
  if (!bench::open_overlay("typeof applyConversation === 'function'",
                           "expandPanel(); return null;"))
    return 1;
  if (!shell::run_page_script("overlay", kProbe).ok()) return 1;
  pump_for(300);
  (void)shell::run_page_script("overlay",
                               "const s = window.__paintStats; s.frames = []; s.longTasks = [];"
                               " s.last = 0; return null;");
  Echo echo{false};
  g_timeout_add(50, send_echo, &echo);
  const double t0 = wall_ms();
  Json record = {
      {"id", "bench-r"},
      {"title", "Long"},
      {"messages",
       Json::array({{{"id", "r-q"}, {"role", "user"}, {"content", "Key?"}},
                    {{"id", "r-a"}, {"role", "ai"}, {"content", text}, {"status", "complete"}}})}};
  if (!shell::run_page_script("overlay",
                              "applyConversation(" + dump_compact(record) + "); return null;")
           .ok())
    return 1;
  const bool shown =
      wait_for("chatPaint === null && answerViews.size === 0 && !longTextsPending()", 600);
  const double elapsed = wall_ms() - t0;
  pump_for(300);
  echo.running = false;
  auto report = shell::run_page_script("overlay", kReport);
  if (!shown || !report.ok()) {
    std::fprintf(stderr, "the answer did not show whole\n");
    return 1;
  }
  const Json& r = *report;
  std::printf(
      "PAINT reopen kind=%s bytes=%zu worst_frame_ms=%.1f p99_frame_ms=%.1f echoes=%d "
      "echo_p99_ms=%.1f echo_worst_ms=%.1f shown_ms=%.0f\n",
      kind.c_str(), bytes, r["worstFrame"].get<double>(), r["p99Frame"].get<double>(),
      r["echoes"].get<int>(), r["echoP99"].get<double>(), r["echoWorst"].get<double>(), elapsed);
  return 0;
}

int history_case() {
  if (!bench::open_overlay("typeof loadConversationById === 'function'", kHistoryStub)) return 1;
  if (!shell::run_page_script("overlay", kProbe).ok()) return 1;
  pump_for(300);
  auto open =
      shell::run_page_script("overlay",
                             "const t0 = performance.now(); await loadConversationById('bench-h');"
                             "await new Promise((r) => requestAnimationFrame(() => r()));"
                             "return performance.now() - t0;");
  if (!open.ok()) return 1;
  wait_for("typeof chatPaint === 'undefined' || chatPaint === null", 60);
  auto all = shell::run_page_script(
      "overlay", "return document.querySelectorAll('#chat [data-msg-id]').length;");
  (void)shell::run_page_script("overlay", "await openHistory(); return null;");
  std::vector<double> clicks;
  for (int page = 2; page <= 25; ++page) {
    auto r = shell::run_page_script(
        "overlay",
        "const t0 = performance.now(); document.querySelector('#history-list "
        "[data-older]').click();"
        "const n = " +
            std::to_string(page * 50) +
            ";"
            "await new Promise((r) => { const w = () => document.querySelectorAll('#history-list "
            ".history-item').length >= n"
            " ? requestAnimationFrame(() => r()) : setTimeout(w, 0); w(); });"
            "return performance.now() - t0;");
    if (!r.ok()) return 1;
    clicks.push_back(r->get<double>());
  }
  auto report = shell::run_page_script("overlay", kReport);
  std::printf(
      "PAINT history open_ms=%.1f messages_shown=%d older_page2_ms=%.1f older_page13_ms=%.1f "
      "older_page25_ms=%.1f worst_frame_ms=%.1f\n",
      open->get<double>(), all.ok() ? all->get<int>() : -1, clicks.front(), clicks[11],
      clicks.back(), report.ok() ? (*report)["worstFrame"].get<double>() : -1.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "stream";
  auto home =
      std::filesystem::temp_directory_path() / ("vantrelo-paint-" + std::to_string(getpid()));
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  if (!bench::start_app("app.vantrelo.bench.paint")) return 2;
  int rc = 2;
  if (kind == "stream") {
    const std::string what = argc > 2 ? argv[2] : "mixed";
    const std::size_t bytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 51200;
    const std::size_t chunks = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 2000;
    const bool floor = argc > 5 && std::string(argv[5]) == "floor";
    rc = stream_case(what, bytes, chunks, floor);
  } else if (kind == "questions") {
    rc = questions_case(argc > 2 ? std::atoi(argv[2]) : 600);
  } else if (kind == "reopen") {
    rc = reopen_case(argc > 2 ? argv[2] : "nospace",
                     argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1048576);
  } else if (kind == "history") {
    rc = history_case();
  }
  std::fflush(stdout);
  std::filesystem::remove_all(home);
  _exit(rc);
}
