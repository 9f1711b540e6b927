// Load on the page surface: a page in the real overlay window fires thousands of mixed calls
// at once (asks and the calls that cancel them, conversations made, listed and deleted, bursts
// of audio for both speech sessions, panel and region changes) while the test keeps moving the
// window. The GUI loop must keep beating, each source's audio must reach the speech service in
// the order the page sent it, and every conversation file must load afterwards.
// VANTRELO_LOAD_SECONDS sets how long the page keeps firing (default 10).
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "api/api_client.hpp"
#include "bridge/bridge_script.hpp"
#include "config/config_store.hpp"
#include "convo/files.hpp"
#include "convo/index.hpp"
#include "convo/service.hpp"
#include "main/app.hpp"
#include "shell/session_support.hpp"
#include "shell/shell.hpp"
#include "support/fake_backend.hpp"
#include "token/token_store.hpp"
#include "windows/windows.hpp"

namespace vantrelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::Reply;
using testing::sse_line;

// Each storm pass draws 40 random actions, then yields for at least 2 ms. Calls wrapped in track
// raise calls at once and settled when they resolve or reject, so the two match once nothing is in
// flight; audio, panel and region calls are not counted. While no conversation exists, a draw can
// only create or list, so pick never sees an empty list: the first pass makes 40 creates. Audio
// chunks are numbered from 0 separately for each source, which is what the order check at the end
// relies on. done is set only after the last tracked call has settled.
constexpr char kPage[] = R"(<!doctype html><html><body><script>
window.__load = { calls: 0, settled: 0, pending: {}, refused: [], sent: { mic: 0, system: 0 }, done: false };
function chunk(n) {
  // 20 ms of 16 kHz 16-bit audio; the first four bytes carry the chunk's number.
  const bytes = new Uint8Array(640);
  new DataView(bytes.buffer).setUint32(0, n, true);
  return bytes;
}
// For `ms`, and on a busy machine on until `least` calls were made.
async function storm(ms, least) {
  const V = window.Vantrelo;
  const L = window.__load;
  const inflight = new Set();
  const ids = [];
  let creating = 0;
  let next = 0;
  const track = (p, kind) => {
    L.calls++;
    L.pending[kind] = (L.pending[kind] || 0) + 1;
    const q = Promise.resolve(p)
      .catch((e) => { L.refused.push(kind + ': ' + String(e)); })
      .finally(() => { L.settled++; L.pending[kind]--; inflight.delete(q); });
    inflight.add(q);
  };
  const pick = () => ids[Math.floor(Math.random() * ids.length)];
  const ask = (id) => {
    const n = next++;
    return V.askLLM({ conversationId: id, messageId: 'a' + n,
                      userMessage: { id: 'q' + n, role: 'user', content: 'question ' + n },
                      priorMessages: [] });
  };
  const end = Date.now() + ms;
  while (Date.now() < end || L.calls < least) {
    for (let i = 0; i < 40; i++) {
      const r = Math.random();
      if ((r < 0.12 || ids.length === 0) && ids.length + creating < 40) {
        // Up to 40 conversations at a time, as a busy user might keep: deletes make room.
        creating++;
        track(V.conversations.create('general').then((x) => {
          if (x && x.conversation) ids.push(x.conversation.id);
        }).finally(() => { creating--; }), 'create');
      } else if (r < 0.22 || ids.length === 0) {
        track(V.conversations.list({ limit: 20 }), 'list');
      } else if (r < 0.27) {
        const id = ids.splice(Math.floor(Math.random() * ids.length), 1)[0];
        track(V.conversations.remove(id), 'remove');
      } else if (r < 0.37) {
        track(ask(pick()), 'ask');
      } else if (r < 0.42) {
        // Each of these cancels a running answer: a newer question, another active one.
        const id = pick();
        track(ask(id), 'ask');
        track(V.conversations.setActive(pick()), 'setActive');
      } else if (r < 0.47) {
        track(V.conversations.get(pick()), 'get');
      } else if (r < 0.80) {
        const source = Math.random() < 0.5 ? 'mic' : 'system';
        for (let k = 0; k < 10; k++) V.sttStreamSend(source, chunk(L.sent[source]++));
      } else if (r < 0.86) {
        V.setPanelExpanded(Math.random() < 0.5);
      } else if (r < 0.92) {
        track(V.setTranscriptSide(Math.random() < 0.5), 'setTranscriptSide');
      } else if (r < 0.96) {
        V.enterRegionCapture({ x: 40, y: 40, width: 300, height: 200 });
      } else {
        V.exitRegionCapture();
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
  while (inflight.size) await Promise.all([...inflight]);
  L.done = true;
}
</script></body></html>)";

// Unset gives 10. Text that is not a number reads as 0 and is raised to 1, as is a negative value,
// so the storm runs for at least a second.
int load_seconds() {
  const char* s = std::getenv("VANTRELO_LOAD_SECONDS");
  return s ? std::max(1, std::atoi(s)) : 10;
}

// A failed script is recorded without ending the test and comes back as null, so a caller that
// indexes into the result must check its shape first.
Json page(const std::string& script) {
  auto r = shell::run_page_script("overlay", script);
  EXPECT_TRUE(r.ok()) << script << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : Json();
}

// The longest the GUI loop may go without a beat. Under AddressSanitizer the same storm runs
// about nine times as long (its calls settle after some 90 s instead of 10 s) and its longest
// gap on an idle machine is already 1 to 1.5 s (against 50 ms), so the limit grows with it.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds kLongestGap = 8s;
#else
constexpr std::chrono::milliseconds kLongestGap = 2s;
#endif

// The largest gap between beats of a timer on the GUI loop.
struct Heartbeat {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  std::chrono::milliseconds worst{0};
  guint source = 0;

  // The timer keeps a pointer to this object, so it must stay where it is until stop has run. The
  // clock is reset here so that time between construction and start does not count as a gap.
  void start() {
    last = std::chrono::steady_clock::now();
    source = g_timeout_add(10, &Heartbeat::beat, this);
  }
  // The extra beat measures the gap still open at this moment; without it a stall lasting right up
  // to the stop would go unseen.
  void stop() {
    beat(this);
    g_source_remove(source);
  }
  // Beats at 0, 10 and 260 ms leave worst at 250. The timer is due every 10 ms, so anything well
  // above that is time the loop spent elsewhere.
  static gboolean beat(gpointer p) {
    auto* h = static_cast<Heartbeat*>(p);
    auto now = std::chrono::steady_clock::now();
    h->worst =
        std::max(h->worst, std::chrono::duration_cast<std::chrono::milliseconds>(now - h->last));
    h->last = now;
    // Keeps the timer alive; otherwise it would beat once, and stop would remove a source that is
    // already gone.
    return G_SOURCE_CONTINUE;
  }
};

// Moves the overlay around a small circle on the GUI loop.
struct Mover {
  int step = 0;
  guint source = 0;
  void start() { source = g_timeout_add(16, &Mover::move, this); }
  void stop() { g_source_remove(source); }
  // Each step turns 0.3 radians, so a circle takes about 21 steps, or a third of a second at 16 ms
  // each. x stays within 120 to 280 and y within 70 to 230.
  static gboolean move(gpointer p) {
    auto* m = static_cast<Mover*>(p);
    const double a = ++m->step * 0.3;
    shell::set_window_position("overlay", {200 + 80 * std::cos(a), 150 + 80 * std::sin(a)});
    return G_SOURCE_CONTINUE;
  }
};

TEST(PageLoad, ThousandsOfMixedCallsKeepTheLoopBeatingTheAudioInOrderAndTheFilesWhole) {
  testing::start_test_shell();
  shell::set_init_script(initialization_script());
  // Has to be registered before the overlay opens, since that window is what loads the page and
  // its storm function.
  testing::set_test_page("src/renderer/overlay/index.html", kPage);

  FakeBackend backend;
  Reply answer = Reply::stream();
  // Eight pauses of 25 ms stretch an answer to about 200 ms, long enough for later passes of the
  // storm to ask again, switch or delete while it is still running.
  for (int i = 0; i < 8; ++i)
    answer.write(sse_line(Json{{"type", "chunk"}, {"text", "part " + std::to_string(i) + " "}}))
        .pause(25ms);
  answer.write(sse_line(Json{{"type", "done"}, {"usage", Json::object()}}));
  backend.on("POST", "/v1/ask", answer);
  testing::WsScript speech;
  speech.protocols = {"bearer"};
  speech.on_open = [](testing::WsSession& s) { s.send_text(R"({"type":"ready"})"); };
  backend.on_websocket("/v1/stt/stream", speech);

  // Windows close before the back end goes, also when an assertion ends the test early.
  struct CloseWindows {
    // A failed ASSERT returns from the test body, which still runs this destructor; being declared
    // after the back end, it is destroyed before it.
    ~CloseWindows() { testing::close_all_windows(); }
  } close_windows;

  auto app = testing::make_test_app(false);
  AppState& state = *app->state;
  // Address and token are put in place before the API client is built from them.
  set_config_value(*state.config, "serverUrl", backend.base_url());
  state.token->set_token("load-token");
  auto api = build_api_client(state.config, state.token);
  ASSERT_TRUE(api.ok());
  state.api = *api;
  const fs::path store = app->dir / "data" / "conversations";
  // The service writes into a directory the test knows, so the files can be read straight from
  // disk at the end.
  state.conversation_service =
      new_conversation_service(std::make_shared<ConversationFiles>(store), state.events);

  ASSERT_TRUE(open_overlay_window(state));
  // Scripts may fail while the page is still loading, so this polls the shell directly; the page
  // helper would record each early failure against the test.
  ASSERT_TRUE(testing::pump_until([] {
    auto r = shell::run_page_script("overlay",
                                    "return typeof storm === 'function' && !!window.Vantrelo;");
    return r.ok() && *r == true;
  }));
  // Both streams must be running before the storm, or the first numbered chunks would have no
  // session to arrive on.
  const Json started = page(
      "return Promise.all([Vantrelo.sttStreamStart('mic'), Vantrelo.sttStreamStart('system')]);");
  ASSERT_TRUE(started.is_array() && started.size() == 2) << started;
  for (const Json& s : started) ASSERT_EQ(s.value("ok", false), true) << started;

  Heartbeat heartbeat;
  Mover mover;
  heartbeat.start();
  mover.start();
  const auto storm_at = std::chrono::steady_clock::now();
  // The storm's promise is not returned, so the script comes back at once and the loop stays free
  // to be measured. The minimum of 1001 calls lets the check for more than 1000 hold on a slow
  // machine too.
  page("storm(" + std::to_string(load_seconds() * 1000) + ", 1001); return true;");
  // With the default of 10 seconds the wait is capped at 190, leaving three minutes for calls
  // still in flight to settle.
  const bool finished = testing::pump_until(
      [] {
        auto r = shell::run_page_script("overlay", "return window.__load.done;");
        return r.ok() && *r == true;
      },
      std::chrono::seconds(load_seconds()) + 180s);
  const auto settled_at = std::chrono::steady_clock::now();
  // Both timers point at locals of this test, so they are removed before the next ASSERT can
  // return and leave them dangling.
  mover.stop();
  heartbeat.stop();
  ASSERT_TRUE(finished) << "the page's calls did not all settle: " << page("return window.__load;");

  const Json load = page("return window.__load;");
  std::printf(
      "%lld calls, %lld audio blocks; all settled %lld ms after the start; the GUI loop's "
      "longest gap %lld ms\n",
      static_cast<long long>(load["calls"].get<std::int64_t>()),
      static_cast<long long>(load["sent"]["mic"].get<std::int64_t>() +
                             load["sent"]["system"].get<std::int64_t>()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(settled_at - storm_at).count()),
      static_cast<long long>(heartbeat.worst.count()));
  EXPECT_GT(load["calls"].get<std::int64_t>(), 1000);
  // Refused calls settle too, so this only shows that none was left hanging; the next check covers
  // refusals.
  EXPECT_EQ(load["settled"], load["calls"]);
  EXPECT_EQ(load["refused"], Json::array()) << "calls refused by the bridge";
  EXPECT_LT(heartbeat.worst, kLongestGap) << "the GUI loop stalled";

  // Every chunk of a source reached its socket, once and in the order sent.
  page("Vantrelo.sttStreamStop('mic'); Vantrelo.sttStreamStop('system'); return true;");
  // Stopping the streams lets the sockets close, and waiting for that below means the message
  // lists are complete when read.
  std::vector<std::int64_t> received;
  for (const auto& session : backend.websocket_sessions()) {
    ASSERT_TRUE(session->wait_closed());
    std::uint32_t expected = 0;
    for (const auto& m : session->messages()) {
      if (!m.binary) continue;
      ASSERT_GE(m.data.size(), 4u);
      std::uint32_t n = 0;
      // The page wrote the number in little-endian order, so a plain copy reads it back on a
      // little-endian machine.
      std::memcpy(&n, m.data.data(), 4);
      // A lost, repeated or swapped chunk shows here: after 0 and 1, a 3 fails against the
      // expected 2. Chunks missing from the end leave no such trace and are caught by comparing
      // totals.
      ASSERT_EQ(n, expected) << "audio chunk out of order on a speech session";
      ++expected;
    }
    received.push_back(expected);
  }
  std::vector<std::int64_t> sent = {load["sent"]["mic"].get<std::int64_t>(),
                                    load["sent"]["system"].get<std::int64_t>()};
  // A session does not say which source it served, so the totals are compared in sorted order. An
  // extra session would make the lists differ in length.
  std::sort(received.begin(), received.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(received, sent) << "audio chunks lost";

  // No answer left running, every file whole, and the list is the files.
  ConversationService& service = *state.conversation_service;
  std::set<std::string> on_disk;
  for (const auto& entry : fs::directory_iterator(store)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !name.ends_with(".json")) continue;
    SealedRead read = read_sealed_json_checked(entry.path());
    EXPECT_EQ(read.fault, SealedReadFault::kNone) << name;
    // The index must read back without a fault like the other files, but it is not a conversation
    // and has no id to collect.
    if (name == "index.json") continue;
    // Drops the five characters of the extension, so abc.json gives abc.
    const std::string id = name.substr(0, name.size() - 5);
    on_disk.insert(id);
    EXPECT_FALSE(service.has_running_answer(id)) << id;
    if (read.value) {
      for (const Json& m : *json_array(*read.value, "messages"))
        EXPECT_NE(json_string_or_empty(m, "status"), "streaming") << id;
    }
  }
  std::set<std::string> listed;
  // An entry without an id goes in as an empty string and so shows up as a mismatch.
  for (const IndexEntry& e : *list_conversation_summaries(service.files()).value())
    listed.insert(std::string(e.id().value_or("")));
  // Fails both ways: for a deleted conversation still listed, and for a file the list has lost.
  EXPECT_EQ(listed, on_disk);
}

}  // namespace
}  // namespace vantrelo
