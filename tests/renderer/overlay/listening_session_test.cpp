// Listening in the real program (the fixture's application in this process): sound played into
// the test session's PulseAudio reaches the try-it back end's speech service through the native
// capture, the bridge's media stream and the overlay page's tap, and what the service hears
// comes back into the page's heard rows.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "fake_backend/try_backend.hpp"
#include "support/fake_backend.hpp"
#include "support/page_app.hpp"
#include "support/scoped_env.hpp"
#include "token/token_store.hpp"
#include "util/base64.hpp"

extern char** environ;

namespace vantrelo {
namespace {

using namespace std::chrono_literals;
using testing::PageApp;
using testing::Reply;

constexpr const char* kStream = "/v1/stt/stream";

class Listening : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& app = PageApp::get();
    testing::serve_try_backend(app.backend(), {});
    app.state().token->set_token("dev-token");
    ASSERT_TRUE(app.wait_loaded("setup"));
    Json reply = app.start_session(
        {{"conversation", "new"}, {"chatMode", "general"}, {"autoListen", false}});
    ASSERT_EQ(reply["success"], true) << reply;
    ASSERT_TRUE(app.wait_for("overlay",
                             "document.getElementById('status-text').textContent"
                             " === 'Ready'"));
    voice_ = make_voice();
  }

  void SetUp() override {
    realtime(true);
    page("dismissHeard(); return null;");
  }

  void TearDown() override {
    page(
        "if (listenSwitchOn()) document.getElementById('listen-toggle').click();"
        "if (isRecording) document.getElementById('mic-toggle').click(); return null;");
    EXPECT_TRUE(no_capture_running());
  }

  // Two seconds of a 200 Hz buzz (speech-like: many harmonics) and a second and a half of
  // silence, as 16 kHz 16-bit mono.
  static std::string make_voice() {
    const std::string path = (PageApp::get().output_dir() / "voice.wav").string();
    std::vector<std::string> sox = {"sox", "-n",  "-r",  "16000", "-c", "1",
                                    "-b",  "16",  path,  "synth", "2",  "sawtooth",
                                    "200", "vol", "0.5", "pad",   "0",  "1.5"};
    EXPECT_EQ(run(sox), 0);
    return path;
  }

  static pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
  }

  static int run(const std::vector<std::string>& args) {
    pid_t pid = spawn(args);
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Plays the voice into a sink ("speaker" is the default output, "micfeed" feeds the virtual
  // microphone); `finish` runs the program's loop until it has played.
  // The whole voice is buffered on the server before it plays: a player held up on a busy
  // machine would otherwise leave gaps of silence in it, heard as sentences cut short.
  pid_t start_playing(const std::string& sink) {
    return spawn({"paplay", "--latency-msec=5000", "-d", sink, voice_});
  }
  void finish(pid_t pid) {
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_TRUE(app.pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  void play(const std::string& sink) { finish(start_playing(sink)); }

  void realtime(bool on) {
    app.backend().on(
        "GET", "/v1/stt/realtime",
        Reply::json(200, {{"enabled", on}, {"model", "fake-stream"}, {"language", "en"}}));
  }

  Json page(const std::string& script) { return app.run("overlay", script); }
  bool page_until(const std::string& expression,
                  std::chrono::milliseconds t = testing::test_time_left()) {
    return app.wait_for("overlay", expression, t);
  }
  std::string status() {
    return page("return document.getElementById('status-text').textContent;");
  }
  bool status_becomes(const std::string& text) {
    return page_until("document.getElementById('status-text').textContent === " +
                      dump_compact(Json(text)));
  }
  // Switches Listen on and waits until the other side streams.
  void listen_realtime() {
    app.click("overlay", "#listen-toggle");
    ASSERT_TRUE(status_becomes("Listening… · English")) << status();
  }
  // A picture once the switches have come to rest.
  void settled_snapshot(const std::string& name) {
    page_until(
        "document.getAnimations().every((a) => a.effect.getComputedTiming().iterations === "
        "Infinity)");
    app.snapshot("overlay", name);
  }

  // The realtime probe is held until the test gives `signal` (a signal once given stays given);
  // the probes asked so far.
  std::size_t hold_realtime_probe(const std::string& signal) {
    app.backend().on("GET", "/v1/stt/realtime",
                     Reply::stream(200, "application/json")
                         .wait_signal(signal)
                         .write(R"({"enabled":true,"language":"en"})"));
    return app.backend().requests_to("/v1/stt/realtime").size();
  }
  bool probe_asked(std::size_t before) {
    return app.pump_until(
        [&] { return app.backend().requests_to("/v1/stt/realtime").size() > before; });
  }

  // The desktop's notice, due again on the page as on a desktop that keeps the bar neither on
  // top nor gives it shortcuts (the page says it once, after the first session has come in); its
  // text.
  std::string desktop_notice_due() {
    DesktopSupport was;
    {
      std::lock_guard lock(app.state().desktop_lock);
      was = app.state().desktop;
      app.state().desktop = DesktopSupport{false, {}};
    }
    const Json notice = page(
        "const hint = dom.questionInput.placeholder;"
        "desktopNoticeSaid = false; desktopNoticeWaiting = false;"
        "await applyDesktopSupport(); dom.questionInput.placeholder = hint;"
        "sayDesktopNoticeOnce(); return desktopNotice(desktopState);");
    {
      std::lock_guard lock(app.state().desktop_lock);
      app.state().desktop = was;
    }
    return notice.is_string() ? notice.get<std::string>() : "";
  }

  // The native side's own account: no audio capture registered, for either source.
  bool no_capture_running() {
    return app.pump_until([&] {
      std::lock_guard lock(app.state().audio.lock);
      return app.state().audio.captures.empty();
    });
  }

  // The heard row of a source as the user sees it (a script expression, and its value).
  static std::string row_script(const std::string& suffix) {
    const auto el = [&](const std::string& id) {
      return "document.getElementById('" + id + suffix + "')";
    };
    return "{hidden: " + el("heard-row") + ".hidden, live: " + el("heard-row") +
           ".classList.contains('heard-row--live'), text: " + el("heard-text") +
           ".textContent, use: !" + el("heard-use") + ".disabled, ask: !" + el("heard-ask") +
           ".disabled, discard: !" + el("heard-dismiss") + ".disabled}";
  }
  Json row(const std::string& suffix) { return page("return " + row_script(suffix) + ";"); }

  static inline std::string voice_;
  PageApp& app = PageApp::get();
};

std::int16_t sample_at(const std::string& pcm, std::size_t i) {
  return static_cast<std::int16_t>(static_cast<unsigned char>(pcm[2 * i]) |
                                   (static_cast<unsigned char>(pcm[2 * i + 1]) << 8));
}

// The share of the periods of 16-bit little-endian PCM that last `period` samples, give or take
// two: the spacings of its rising zero crossings, each counted once the wave has been below a
// twentieth of full scale (so silence and rounding noise make none). Neither a median nor a
// count per window: on a busy machine the stream is not the clean buzz throughout. A block
// delivered late leaves a gap, which lengthens one period; a burst of late blocks runs the
// bridge's schedule more than half a second ahead, and it is pulled back to 0.06 s ahead, as it
// must be, so the next blocks play over those still queued: two copies of the buzz summed, which
// may cross zero twice a period. Whatever did not overlap keeps the buzz's own period; a stream
// at any other rate has none of it.
double share_of_period(const std::string& pcm, std::size_t period) {
  std::size_t periods = 0, matching = 0;
  std::size_t last = 0;
  bool armed = false, seen = false;
  for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
    const int s = sample_at(pcm, i);
    if (s < -1638) armed = true;
    if (armed && s >= 0) {
      if (seen) {
        ++periods;
        if (i - last + 2 >= period && i - last <= period + 2) ++matching;
      }
      last = i;
      seen = true;
      armed = false;
    }
  }
  return periods ? static_cast<double>(matching) / static_cast<double>(periods) : 0;
}

TEST_F(Listening, TheOtherSideIsStreamedAndLandsInItsHeardRow) {
  const std::size_t sockets = app.backend().websocket_sessions().size();
  ASSERT_NO_FATAL_FAILURE(listen_realtime());
  ASSERT_TRUE(app.backend().wait_for_websocket(sockets + 1));
  auto socket = app.backend().websocket_sessions().at(sockets);
  const pid_t player = start_playing("speaker");
  // Words still being spoken: the row in its live style, only Discard available.
  ASSERT_TRUE(page_until("heard.system.live !== '' && !heard.system.buffer"))
      << dump_compact(page("return heard;"));
  const Json live = page("return {row: " + row_script("") + ", words: heard.system.live};");
  EXPECT_EQ(live["row"]["live"], true);
  EXPECT_EQ(live["row"]["text"], live["words"]);
  EXPECT_EQ(live["row"]["use"], false);
  EXPECT_EQ(live["row"]["ask"], false);
  EXPECT_EQ(live["row"]["discard"], true);
  finish(player);
  // Two seconds of voice: the first sentences in order (where the service's quarter-second
  // frames fall on the voice decides how much of the last).
  ASSERT_TRUE(page_until("heard.system.settled && heard.system.buffer !== ''"))
      << dump_compact(page("return heard;"));
  const std::string heard = page("return heard.system.buffer;");
  EXPECT_TRUE(testing::heard_in_order(heard)) << heard;
  EXPECT_EQ(row(""), (Json{{"hidden", false},
                           {"live", false},
                           {"text", heard},
                           {"use", true},
                           {"ask", true},
                           {"discard", true}}));
  EXPECT_EQ(row("-mic")["hidden"], true);
  app.snapshot("overlay", "heard-them");

  // What the socket received: one binary message per tap block of 4096 samples at the page's
  // rate, as 16 kHz 16-bit PCM (the buzz keeps its pitch when read at 16 kHz).
  const double rate = page("return systemAudioContext.sampleRate;").get<double>();
  const std::size_t block_bytes = 2 * static_cast<std::size_t>(std::floor(4096 / (rate / 16000)));
  std::string pcm;
  for (const auto& m : socket->messages()) {
    ASSERT_TRUE(m.binary);
    EXPECT_EQ(m.data.size(), block_bytes);
    pcm += m.data;
  }
  // The 200 Hz buzz read at 16 kHz: 80 samples a period.
  EXPECT_GE(share_of_period(pcm, 80), 0.1);

  // Listen off: the stream closes, the capture ends, what was heard stays.
  app.click("overlay", "#listen-toggle");
  EXPECT_TRUE(socket->wait_closed());
  EXPECT_TRUE(no_capture_running());
  EXPECT_EQ(status(), "Ready");
  EXPECT_EQ(row("")["text"], heard);

  // Use puts it in the composer after what was typed; Discard empties the row.
  page("document.getElementById('question-input').value = 'Answer briefly:'; return null;");
  app.click("overlay", "#heard-use");
  EXPECT_EQ(page("return document.getElementById('question-input').value;"),
            "Answer briefly: " + heard);
  EXPECT_EQ(row("")["hidden"], true);
  page("document.getElementById('question-input').value = ''; return null;");
  EXPECT_EQ(app.console_errors("overlay"), std::vector<std::string>{});
}

TEST_F(Listening, TheUserIsHeardThroughTheMicrophone) {
  const std::size_t sockets = app.backend().websocket_sessions().size();
  app.click("overlay", "#cmp-mic");
  ASSERT_TRUE(page_until("document.getElementById('status-text').textContent === 'Microphone on'"))
      << status();
  EXPECT_EQ(page("const b = document.getElementById('cmp-mic');"
                 "return [document.getElementById('mic-toggle').checked,"
                 " b.classList.contains('recording'), b.getAttribute('aria-label')];"),
            Json::array({true, true, "Stop recording"}));
  ASSERT_TRUE(app.backend().wait_for_websocket(sockets + 1));
  const pid_t player = start_playing("micfeed");
  ASSERT_TRUE(page_until("heard.mic.live !== '' && !heard.mic.settled"))
      << dump_compact(page("return heard;"));
  // A snapshot holds up this process's loop, which delivers the audio to the page: here, where
  // only the arrival of words is checked, not in the test of what the service receives.
  app.snapshot("overlay", "heard-you-live");
  finish(player);
  ASSERT_TRUE(page_until("heard.mic.settled && heard.mic.buffer !== ''"))
      << dump_compact(page("return heard;"));
  const Json mic = row("-mic");
  EXPECT_EQ(mic["hidden"], false);
  EXPECT_EQ(mic["use"], true);
  EXPECT_FALSE(mic["text"].get<std::string>().empty());
  EXPECT_EQ(row("")["hidden"], true);  // nothing reached the other side's row
  app.snapshot("overlay", "heard-you");

  app.click("overlay", "#cmp-mic");
  EXPECT_EQ(page("return [isRecording, document.getElementById('mic-toggle').checked,"
                 " document.getElementById('cmp-mic').getAttribute('aria-label')];"),
            Json::array({false, false, "Record voice"}));
  EXPECT_TRUE(no_capture_running());
}

// The back end goes away with both sources streaming: the microphone stops and stays shown as
// stopped, with its reason, while the other side carries on in clips; a refused start of the
// microphone is shown the same way, whole.
TEST_F(Listening, AMicrophoneThatStopsByItselfStaysInView) {
  const std::size_t sockets = app.backend().websocket_sessions().size();
  ASSERT_NO_FATAL_FAILURE(listen_realtime());
  app.click("overlay", "#cmp-mic");
  ASSERT_TRUE(status_becomes("Microphone on")) << status();
  auto system = app.backend().wait_for_websocket(sockets + 1);
  auto mic = app.backend().wait_for_websocket(sockets + 2);
  ASSERT_TRUE(system && mic);

  // From now on the speech service refuses every stream.
  testing::WsScript gone;
  gone.accept = [](const testing::RecordedRequest&) { return 503; };
  app.backend().on_websocket(kStream, gone);
  mic->close(1011);
  ASSERT_TRUE(page_until("!isRecording")) << status();
  system->close(1011);
  ASSERT_TRUE(page_until("sttForceBatch && isSystemAudioCapturing")) << status();
  // The clip path is under way, and a moment later the microphone's reason still shows.
  app.pump(1500ms);
  const std::string stopped = "Microphone transcription stopped: stream closed";
  const std::string switch_state =
      "const l = document.getElementById('mic-toggle').closest('label');"
      "return [document.getElementById('mic-toggle').checked, l.classList.contains('is-stopped'),"
      " l.title, l.getAttribute('aria-label')];";
  EXPECT_EQ(status(), stopped);
  EXPECT_EQ(page(switch_state), Json::array({false, true, stopped, "Your microphone. " + stopped}));
  EXPECT_EQ(page("return isListening && document.getElementById('listen-toggle').checked;"), true);
  settled_snapshot("mic-stopped-by-itself");

  // The user tries the microphone again: the refusal is shown whole.
  app.click("overlay", "#cmp-mic");
  const std::string refused =
      "Microphone transcription unavailable — the server refused the stream (HTTP 503)";
  ASSERT_TRUE(status_becomes(refused)) << status();
  // It wraps inside the room the bar leaves, whole, instead of running under the bar's
  // right-hand controls or ending in an ellipsis.
  EXPECT_EQ(
      page("const t = document.getElementById('status-text');"
           "const p = document.getElementById('status-pill');"
           "const pill = p.getBoundingClientRect();"
           "const bar = document.getElementById('hud-bar').getBoundingClientRect();"
           "const left = document.querySelector('.hud-bar__left').getBoundingClientRect();"
           "return [t.scrollWidth <= t.clientWidth, t.scrollHeight <= t.clientHeight,"
           " p.title, pill.right <= left.right, pill.top > bar.top, pill.bottom < bar.bottom];"),
      Json::array({true, true, refused, true, true, true}));
  EXPECT_EQ(page("return document.getElementById('mic-toggle').closest('label').title;"), refused);
  settled_snapshot("mic-start-refused");

  // With the service back, the microphone starts and its mark goes.
  testing::serve_try_backend(app.backend(), {});
  app.click("overlay", "#cmp-mic");
  ASSERT_TRUE(status_becomes("Microphone on")) << status();
  EXPECT_EQ(page("const l = document.getElementById('mic-toggle').closest('label');"
                 "return [l.classList.contains('is-stopped'), l.title];"),
            Json::array({false, "Your microphone"}));
  EXPECT_EQ(app.console_errors("overlay"), std::vector<std::string>{});
  // The switch to clips was logged as a warning, which the next tests do not expect.
  app.clear_console("overlay");
}

TEST_F(Listening, WithoutRealtimeTheOtherSideIsHeardInClips) {
  realtime(false);
  const std::size_t clips = app.backend().requests_to("/v1/transcribe").size();
  const std::size_t sockets = app.backend().websocket_sessions().size();
  app.click("overlay", "#listen-toggle");
  ASSERT_TRUE(page_until("document.getElementById('status-text').textContent === 'Listening…'"))
      << status();
  play("speaker");
  ASSERT_TRUE(page_until("heard.system.settled && heard.system.buffer !== ''"))
      << dump_compact(page("return heard;"));
  const auto requests = app.backend().requests_to("/v1/transcribe");
  ASSERT_EQ(requests.size(), clips + 1);
  // The clip travels as a 16 kHz 16-bit mono WAV.
  const auto body = requests.back().json();
  ASSERT_TRUE(body);
  const auto wav = base64_decode(json_string_or_empty(*body, "audio"));
  ASSERT_TRUE(wav && wav->size() > 44);
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  const auto le = [&](std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>((*wav)[at + i]);
    return v;
  };
  EXPECT_EQ(le(22, 2), 1u);      // channels
  EXPECT_EQ(le(24, 4), 16000u);  // rate
  EXPECT_EQ(le(34, 2), 16u);     // bits
  EXPECT_EQ(row("")["text"], page("return heard.system.buffer;"));
  EXPECT_EQ(row("")["use"], true);
  EXPECT_EQ(app.backend().websocket_sessions().size(), sockets);  // no speech socket
  app.snapshot("overlay", "heard-them-clip");
}

TEST_F(Listening, HeardTextStaysTextAndTabTakesTheReadyBlock) {
  page(
      "isListening = true; processInterviewerQuestion('<img src=x onerror=\"window.__hit = 1\">');"
      "Object.assign(heard.mic, {buffer: 'My answer.', settled: true}); renderHeardRow('mic');"
      "return null;");
  EXPECT_EQ(row("")["text"], "<img src=x onerror=\"window.__hit = 1\">");
  EXPECT_EQ(page("return document.querySelectorAll('#heard-row img').length;"), 0);
  app.snapshot("overlay", "heard-both");
  // Tab in an empty composer takes the first ready block, the other side's; the user's stays.
  page("document.getElementById('question-input').value = ''; return null;");
  EXPECT_EQ(app.key("overlay", "#question-input", "Tab"), false);
  EXPECT_EQ(page("return document.getElementById('question-input').value;"),
            "<img src=x onerror=\"window.__hit = 1\">");
  EXPECT_EQ(row("")["hidden"], true);
  EXPECT_EQ(row("-mic")["text"], "My answer.");
  // With text in the composer Tab keeps its meaning.
  EXPECT_EQ(app.key("overlay", "#question-input", "Tab"), true);
  EXPECT_EQ(row("-mic")["text"], "My answer.");
  EXPECT_EQ(page("return window.__hit === undefined;"), true);
  page("isListening = false; document.getElementById('question-input').value = ''; return null;");
}

// The page sizes the heard rows itself (so new words lay out the row alone): every row, live
// or settled, from one word to more than its three lines, and after the width changes, stands
// exactly as the flow would lay it out, and so does the composer under it.
TEST_F(Listening, HeardRowsStandAsTheFlowWouldLayThemOut) {
  page("expandPanel(); return null;");
  const std::string sentence = "Tell me about a time you led a team through a hard change. ";
  for (const char* source : {"system", "mic"}) {
    for (int sentences : {1, 2, 3, 4, 12}) {
      for (bool settled : {false, true}) {
        std::string text;
        for (int i = 0; i < sentences; ++i) text += sentence;
        const std::string s = std::string("'") + source + "'";
        // Where the row, its words and the composer stand, as sized by the page and as the
        // flow lays them out with the page's sizing taken off.
        const Json got = page(
            "const s = " + s + "; Object.assign(heard[s], {buffer: " + dump_compact(Json(text)) +
            ", live: '', settled: " + (settled ? "true" : "false") +
            "}); renderHeardRow(s);"
            "const row = dom.heard[s].row;"
            "const where = () => [row, dom.heard[s].text, document.getElementById('composer')]"
            "  .map((e) => { const r = e.getBoundingClientRect(); return [r.top, r.height]; });"
            "const sized = where();"
            "const keep = [row.style.height, row.style.contain];"
            "row.style.height = ''; row.style.contain = '';"
            "const flow = where();"
            "[row.style.height, row.style.contain] = keep;"
            "return {sized, flow, contained: keep[1]};");
        const std::string what = std::string(source) + ", " + std::to_string(sentences) +
                                 " sentences" + (settled ? ", settled" : ", live");
        EXPECT_EQ(got["contained"], "size layout") << what;
        for (std::size_t i = 0; i < 3; ++i)
          for (std::size_t k = 0; k < 2; ++k)
            EXPECT_NEAR(got["sized"][i][k].get<double>(), got["flow"][i][k].get<double>(), 0.02)
                << what << ": " << got;
      }
    }
  }
  app.snapshot("overlay", "heard-rows-sized");
  // A narrower row wraps the words anew: the next resize sizes it again.
  const Json narrow = page(
      "const row = dom.heard.mic.row; row.style.paddingRight = '420px';"
      "window.dispatchEvent(new Event('resize'));"
      "const sized = row.getBoundingClientRect().height;"
      "const keep = row.style.height; row.style.height = ''; row.style.contain = '';"
      "const flow = row.getBoundingClientRect().height;"
      "row.style.height = keep; row.style.contain = 'size layout'; row.style.paddingRight = '';"
      "window.dispatchEvent(new Event('resize'));"
      "return [sized, flow];");
  EXPECT_NEAR(narrow[0].get<double>(), narrow[1].get<double>(), 0.02) << narrow;
  page("dismissHeard(); return null;");
}

TEST_F(Listening, TheTapFallsBackWithoutAWorkletAndAStopWinsOverALateModule) {
  // A tone made in the page, tapped like a source's stream.
  const std::string tone =
      "const ctx = new AudioContext(); await ctx.resume();"
      "const osc = ctx.createOscillator(); const dest = ctx.createMediaStreamDestination();"
      "osc.connect(dest); osc.start(); window.__tone = {ctx, osc, stream: dest.stream};";
  // Without a worklet facility the script processor hands over blocks of 4096 samples.
  page(tone +
       "const plain = new AudioContext(); await plain.resume();"
       "Object.defineProperty(plain, 'audioWorklet', {value: undefined});"
       "window.__blocks = [];"
       "startPcmTap('mic', plain, __tone.stream, (b) => __blocks.push(b.length));"
       "window.__plain = plain; return null;");
  ASSERT_TRUE(page_until("__blocks.length >= 3")) << dump_compact(page("return __blocks;"));
  EXPECT_EQ(page("return __blocks.slice(0, 3);"), Json::array({4096, 4096, 4096}));
  page("stopRealtimeAudioTap('mic'); window.__after = __blocks.length; return null;");
  app.pump(500ms);
  EXPECT_EQ(page("return __blocks.length === __after && sttProcessors.mic === null;"), true);

  // A stop that comes while the worklet module loads: the module finds the tap gone.
  page(
      "window.__late = [];"
      "startPcmTap('mic', __tone.ctx, __tone.stream, (b) => __late.push(b.length));"
      "stopRealtimeAudioTap('mic'); return null;");
  app.pump(1500ms);
  EXPECT_EQ(page("return [__late.length, sttProcessors.mic];"), Json::array({0, nullptr}));
  page("__tone.osc.stop(); __tone.ctx.close(); __plain.close(); return null;");
  EXPECT_EQ(app.console_warnings("overlay"), std::vector<std::string>{});
}

// What records before the notice comes, the notice, and what the user does next.
enum class Before { kNothing, kSystem, kMic, kBoth };
enum class Notice { kCaptureFailed, kSystemFailed, kDesktop };
enum class Act { kSystemOn, kMicOn, kQuestion, kSystemOff };
constexpr const char* kBefore[] = {"nothing", "system audio", "microphone", "both"};
constexpr const char* kNotice[] = {"capture failed", "system audio failed", "the desktop's"};
constexpr const char* kAct[] = {"system audio on", "microphone on", "a question sent",
                                "system audio off"};

struct PillCase {
  Before before;
  Notice notice;
  Act act;
  const char* notice_state;  // the pill's state while the notice stands
  const char* text;          // the pill after the act
  const char* state;
};

// Starting or stopping a recording shows what records, whatever notice stood before (a failed
// screen capture, a failed system audio, the desktop's notice); while a notice stands, its dot
// still tells what records; and the end of an answer tells it too.
TEST_F(Listening, ThePillTellsWhatRecordsAfterANotice) {
  const char* kThem = "Listening\u2026 \u00b7 English";
  const std::vector<PillCase> cases = {
      {Before::kNothing, Notice::kCaptureFailed, Act::kSystemOn, "idle", kThem, "listening"},
      {Before::kNothing, Notice::kCaptureFailed, Act::kMicOn, "idle", "Microphone on", "recording"},
      {Before::kNothing, Notice::kCaptureFailed, Act::kQuestion, "idle", "Ready", "idle"},
      {Before::kNothing, Notice::kSystemFailed, Act::kSystemOn, "idle", kThem, "listening"},
      {Before::kNothing, Notice::kSystemFailed, Act::kMicOn, "idle", "Microphone on", "recording"},
      {Before::kNothing, Notice::kSystemFailed, Act::kQuestion, "idle", "Ready", "idle"},
      {Before::kNothing, Notice::kDesktop, Act::kSystemOn, "idle", kThem, "listening"},
      {Before::kNothing, Notice::kDesktop, Act::kMicOn, "idle", "Microphone on", "recording"},
      {Before::kNothing, Notice::kDesktop, Act::kQuestion, "idle", "Ready", "idle"},
      {Before::kSystem, Notice::kCaptureFailed, Act::kQuestion, "listening", "Listening\u2026",
       "listening"},
      {Before::kMic, Notice::kCaptureFailed, Act::kQuestion, "recording", "Microphone on",
       "recording"},
      {Before::kBoth, Notice::kCaptureFailed, Act::kSystemOff, "listening", "Microphone on",
       "recording"},
  };
  const std::string listen = "label.listen-toggle:not(.listen-toggle--mic)";
  const std::string mic = "label.listen-toggle--mic";
  const auto pill = [&] {
    return page(
        "const p = document.getElementById('status-pill');"
        "return [document.getElementById('status-text').textContent,"
        " p.className.replace('status-pill status-pill--', '')];");
  };
  const auto expand = [&] {
    if (page("return panelExpanded;") != true) {
      ASSERT_TRUE(app.xclick("overlay", "#btn-toggle-panel"));
    }
    ASSERT_TRUE(
        page_until("panelExpanded && document.getElementById('composer').offsetHeight > 0"));
  };
  const auto switch_on = [&](const std::string& label, const std::string& live) {
    ASSERT_TRUE(app.xclick("overlay", label));
    ASSERT_TRUE(page_until(live)) << status();
  };
  int asked = 0;
  for (const PillCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "recording " << kBefore[static_cast<int>(c.before)]
                                      << ", notice " << kNotice[static_cast<int>(c.notice)]
                                      << ", act " << kAct[static_cast<int>(c.act)]);
    ASSERT_NO_FATAL_FAILURE(expand());
    if (c.before == Before::kSystem || c.before == Before::kBoth) {
      ASSERT_NO_FATAL_FAILURE(switch_on(listen, "isSystemAudioCapturing"));
    }
    if (c.before == Before::kMic || c.before == Before::kBoth) {
      ASSERT_NO_FATAL_FAILURE(switch_on(mic, "isRecording"));
    }

    switch (c.notice) {
      case Notice::kCaptureFailed: {
        // A Wayland session whose compositor cannot be reached: every way of taking the
        // picture fails at once.
        testing::ScopedEnv session_type("XDG_SESSION_TYPE", "wayland");
        testing::ScopedEnv compositor("WAYLAND_DISPLAY", "vantrelo-no-such-compositor");
        ASSERT_TRUE(app.xclick("overlay", "#cmp-screenshot"));
        ASSERT_TRUE(
            page_until("document.getElementById('menu-screenshot').classList.contains('open') &&"
                       " document.getElementById('menu-screenshot').getAnimations().length === 0"));
        ASSERT_TRUE(app.xclick("overlay", "[data-action=screenshot-full]"));
        ASSERT_TRUE(status_becomes("Screen capture failed")) << status();
        break;
      }
      case Notice::kSystemFailed: {
        testing::ScopedEnv no_sound("PULSE_SERVER", "unix:/nonexistent/vantrelo-no-sound-server");
        ASSERT_TRUE(app.xclick("overlay", listen));
        ASSERT_TRUE(
            page_until("!isListening && document.getElementById('status-text').textContent"
                       ".startsWith('Audio capture failed: ')"))
            << status();
        break;
      }
      case Notice::kDesktop: {
        const std::string notice = desktop_notice_due();
        ASSERT_FALSE(notice.empty());
        ASSERT_TRUE(status_becomes(notice)) << status();
        break;
      }
    }
    EXPECT_EQ(pill()[1], std::string(c.notice_state)) << "while the notice stands: " << pill();

    switch (c.act) {
      case Act::kSystemOn:
        ASSERT_NO_FATAL_FAILURE(switch_on(listen, "isSystemAudioCapturing"));
        break;
      case Act::kMicOn:
        ASSERT_NO_FATAL_FAILURE(switch_on(mic, "isRecording"));
        break;
      case Act::kSystemOff:
        ASSERT_TRUE(app.xclick("overlay", listen));
        ASSERT_TRUE(page_until("!isListening && !isSystemAudioCapturing")) << status();
        break;
      case Act::kQuestion: {
        const std::string question = "Question " + std::to_string(++asked) + " after a notice";
        ASSERT_TRUE(app.xclick("overlay", "#question-input"));
        ASSERT_TRUE(app.xtype("overlay", question));
        ASSERT_TRUE(app.xkey("overlay", "Return"));
        ASSERT_TRUE(page_until(
            "!streaming && messages.some((m) => m.role === 'ai' && m.status === 'complete' &&"
            " m.content.includes(" +
            dump_compact(Json(question)) + "))"))
            << status();
        break;
      }
    }
    EXPECT_EQ(pill(), Json::array({c.text, c.state}));
    if (&c == &cases.front()) settled_snapshot("pill-listening-after-a-notice");

    page(
        "if (listenSwitchOn()) document.getElementById('listen-toggle').click();"
        "if (isRecording) document.getElementById('mic-toggle').click(); return null;");
    ASSERT_TRUE(no_capture_running());
  }
  EXPECT_EQ(app.console_errors("overlay"), std::vector<std::string>{});
  // The failed starts were logged as warnings, which the next tests do not expect.
  app.clear_console("overlay");
}

// The desktop's notice falls due while the other side's start waits on the speech service:
// it waits for the start to say what records, then takes the pill in the listening state,
// rather than come over "Ready" and be taken back at once (or stay with an idle dot over a
// running capture).
TEST_F(Listening, TheDesktopsNoticeWaitsForAStartUnderWay) {
  const std::size_t probes = hold_realtime_probe("notice-probe");
  ASSERT_TRUE(app.xclick("overlay", "label.listen-toggle:not(.listen-toggle--mic)"));
  ASSERT_TRUE(probe_asked(probes));
  const std::string notice = desktop_notice_due();
  ASSERT_FALSE(notice.empty());
  // Longer than the rest the notice waits for.
  app.pump(3s);
  EXPECT_EQ(status(), "Ready");
  app.backend().signal("notice-probe");
  ASSERT_TRUE(page_until("isSystemAudioCapturing")) << status();
  EXPECT_TRUE(status_becomes(notice)) << status();
  EXPECT_EQ(page("return document.getElementById('status-pill').className;"),
            std::string("status-pill status-pill--listening"));
}

TEST_F(Listening, ListenOffDuringTheStartLeavesNoCaptureRunning) {
  // The realtime probe is held until the test lets it answer: by then the native capture of the
  // start is running and the Listen switch has been turned off.
  const std::size_t probes = hold_realtime_probe("probe");
  const std::size_t sockets = app.backend().websocket_sessions().size();
  app.click("overlay", "#listen-toggle");
  ASSERT_TRUE(probe_asked(probes));
  {
    std::lock_guard lock(app.state().audio.lock);
    EXPECT_EQ(app.state().audio.captures.size(), 1u);
  }
  app.click("overlay", "#listen-toggle");
  app.backend().signal("probe");
  EXPECT_TRUE(no_capture_running());
  app.pump(500ms);
  {
    std::lock_guard lock(app.state().audio.lock);
    EXPECT_TRUE(app.state().audio.captures.empty());
  }
  EXPECT_EQ(page("return [isListening, isSystemAudioCapturing, sttRealtimeActive,"
                 " document.getElementById('listen-toggle').checked];"),
            Json::array({false, false, false, false}));
  EXPECT_EQ(app.backend().websocket_sessions().size(), sockets);
  EXPECT_EQ(status(), "Ready");
}

}  // namespace
}  // namespace vantrelo
