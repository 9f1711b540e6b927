// Capture against the session's PulseAudio: a null sink "speaker" as default output and a mic
// fed through the sink "micfeed".
#include "audio/audio_capture.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "util/base64.hpp"

// POSIX leaves this declaration to the program. Passing it on gives the spawned tools the same
// environment, and with it the same sound server.
extern char** environ;

namespace vantrelo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Block {
  std::string source;
  // The decoded samples, or the text "<bad base64>", whose 12 bytes fail the later check for 3840.
  std::string bytes;
  Clock::time_point at;
};

// Capture threads emit while the test thread reads, so each access takes the mutex and the getters
// return copies.
class RecordingSink : public EventSink {
 public:
  void emit(std::string_view window, std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    // Anything but a sound block for the overlay is only counted, so a test can require that there
    // was none.
    if (window != "overlay" || event != "vantrelo:loopbackPcm") {
      ++others_;
      return;
    }
    auto bytes = base64_decode(json_string_or_empty(payload, "d"));
    blocks_.push_back(
        {json_string_or_empty(payload, "s"), bytes.value_or("<bad base64>"), Clock::now()});
    // The payload is also kept undecoded, for the checks of its members and its base64 length.
    payloads_.push_back(payload);
  }
  std::vector<Block> blocks() {
    std::lock_guard lock(mutex_);
    return blocks_;
  }
  std::vector<Json> payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  std::size_t count(std::string_view source) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Block& b : blocks_) n += b.source == source;
    return n;
  }
  int others() {
    std::lock_guard lock(mutex_);
    return others_;
  }

 private:
  std::mutex mutex_;
  std::vector<Block> blocks_;
  std::vector<Json> payloads_;
  int others_ = 0;
};

pid_t spawn(std::vector<std::string> args) {
  // The pointers lead into the strings of `args`, which is taken by value and lives until the
  // spawn call has returned. The list must end in a null pointer and needs at least the program's
  // name, which is looked up in PATH.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int run(std::vector<std::string> args) {
  pid_t pid = spawn(std::move(args));
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
  // A process killed by a signal has no exit code and gives -1, as does one that could not be
  // started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Dominant frequency by zero crossings over the blocks of `source` that carry sound.
double tone_frequency(const std::vector<Block>& blocks, std::string_view source) {
  std::vector<float> samples;
  for (const Block& b : blocks) {
    // A full block is 960 float samples of 4 bytes, which is 3840 bytes and 60 ms at 16000 a
    // second.
    if (b.source != source || b.bytes.size() != 3840) continue;
    std::vector<float> block(960);
    std::memcpy(block.data(), b.bytes.data(), 3840);
    double sum = 0;
    for (float f : block) sum += double(f) * f;
    // Keeps blocks by their RMS level, so silence before and after the tone does not dilute the
    // count. A sine of amplitude 0.5 has an RMS of about 0.35, well above the limit.
    if (std::sqrt(sum / 960) > 0.05) samples.insert(samples.end(), block.begin(), block.end());
  }
  if (samples.size() < 16000 / 2) return 0;  // under half a second of tone
  int crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i)
    crossings += (samples[i - 1] < 0) != (samples[i] < 0);
  // A sine crosses zero twice a cycle: 880 crossings in 16000 samples, one second, give 440 Hz.
  return crossings / 2.0 / (double(samples.size()) / 16000);
}

// Blocks a second of `source`, measured once the stream has settled.
double block_rate(RecordingSink& sink, std::string_view source) {
  std::this_thread::sleep_for(3s);
  const std::size_t before = sink.count(source);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(1500ms);
  // Divides by the time measured, since a sleep may overrun. 25 blocks in 1.5 s give 16.7 a
  // second.
  return (sink.count(source) - before) / std::chrono::duration<double>(Clock::now() - t0).count();
}

const Json kStarted = {{"ok", true}, {"sampleRate", 16000}};

// Each source gets a tone of its own pitch, so swapped or mixed sources would show in the measured
// frequency.
TEST(AudioCapture, BothSourcesStreamTheirOwnSound) {
  testing::TempDir dir;
  const std::string system_tone = (dir / "system.wav").string();
  const std::string mic_tone = (dir / "mic.wav").string();
  ASSERT_EQ(run({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", system_tone, "synth", "5",
                 "sine", "440", "vol", "0.5"}),
            0);
  ASSERT_EQ(run({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", mic_tone, "synth", "5", "sine",
                 "1000", "vol", "0.5"}),
            0);

  AudioCaptureRegistry registry;
  auto sink = std::make_shared<RecordingSink>();
  // Each thread writes just its own reply, and both are read after the joins. The joins also come
  // before the first ASSERT, because leaving the test with a running std::thread would end the
  // process.
  Result<Json> system_reply = Json(), mic_reply = Json();
  std::thread system_start(
      [&] { system_reply = run_audio_start_task(registry, sink, AudioSource::System); });
  std::thread mic_start(
      [&] { mic_reply = run_audio_start_task(registry, sink, AudioSource::Mic); });
  system_start.join();
  mic_start.join();
  ASSERT_TRUE(system_reply.ok());
  ASSERT_TRUE(mic_reply.ok());
  EXPECT_EQ(*system_reply, kStarted);
  EXPECT_EQ(*mic_reply, kStarted);
  EXPECT_EQ(dump_compact(*system_reply), R"({"ok":true,"sampleRate":16000})");

  // A null sink's monitor may take a couple of seconds to deliver its first block.
  testing::wait_until([&] { return sink->count("system") > 0 && sink->count("mic") > 0; }, 50ms);
  ASSERT_GT(sink->count("system"), 0u);
  ASSERT_GT(sink->count("mic"), 0u);

  // Without a device the first tone goes to the default output, whose monitor is the system
  // source. The second goes to the sink that feeds the mic.
  pid_t p1 = spawn({"paplay", system_tone});
  pid_t p2 = spawn({"paplay", "-d", "micfeed", mic_tone});
  ASSERT_GT(p1, 0);
  ASSERT_GT(p2, 0);
  // One second to settle and two to measure both fit within the five seconds of tone.
  std::this_thread::sleep_for(1s);
  const std::size_t system_before = sink->count("system"), mic_before = sink->count("mic");
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(2s);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double system_rate = (sink->count("system") - system_before) / seconds;
  const double mic_rate = (sink->count("mic") - mic_before) / seconds;
  // Lets both tones play out before the captures stop, and reaps the two processes.
  waitpid(p1, nullptr, 0);
  waitpid(p2, nullptr, 0);
  stop_audio_capture(registry, std::nullopt);

  // 60 ms blocks: 16.7 a second, steadily rather than in bursts of seconds.
  EXPECT_GT(system_rate, 12.0);
  // Two captures of one source would give about 33 blocks a second, well over this limit, while
  // the lower one leaves room for jitter.
  EXPECT_LT(system_rate, 22.0);
  EXPECT_GT(mic_rate, 12.0);
  EXPECT_LT(mic_rate, 22.0);

  for (const Json& p : sink->payloads()) {
    ASSERT_EQ(p.size(), 2u);
    // Base64 turns 3 bytes into 4 characters, so 3840 bytes become 5120 with no padding.
    EXPECT_EQ(json_string_or_empty(p, "d").size(), 5120u);
  }
  for (const Block& b : sink->blocks()) ASSERT_EQ(b.bytes.size(), 3840u);
  const auto blocks = sink->blocks();
  EXPECT_NEAR(tone_frequency(blocks, "system"), 440, 40);
  EXPECT_NEAR(tone_frequency(blocks, "mic"), 1000, 60);
  EXPECT_EQ(sink->others(), 0);
}

TEST(AudioCapture, StopEndsTheStreamAndRestartKeepsOne) {
  AudioCaptureRegistry registry;
  auto sink = std::make_shared<RecordingSink>();
  // A stop of a source that never started changes nothing.
  stop_audio_capture(registry, AudioSource::Mic);
  EXPECT_TRUE(registry.captures.empty());

  ASSERT_EQ(*run_audio_start_task(registry, sink, AudioSource::Mic), kStarted);
  // A second start of a running source replaces the first capture and gets the same reply, leaving
  // one entry in the registry.
  ASSERT_EQ(*run_audio_start_task(registry, sink, AudioSource::Mic), kStarted);
  EXPECT_EQ(registry.captures.size(), 1u);
  // The replaced thread ends after its current read; the new stream may take a moment to flow.
  const double rate = block_rate(*sink, "mic");
  EXPECT_GT(rate, 12.0);
  EXPECT_LT(rate, 22.0) << "two captures of one source";

  std::size_t before;

  stop_audio_capture(registry, AudioSource::Mic);
  EXPECT_TRUE(registry.captures.empty());
  // The stopped thread may still deliver the block it is reading, so the count is taken after a
  // pause. A capture still running would add about 8 blocks in the next 500 ms.
  std::this_thread::sleep_for(300ms);
  before = sink->count("mic");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sink->count("mic"), before);
}

// Three starts race in each of five rounds. Whichever comes last, one capture may remain, and the
// registry must be able to stop it.
TEST(AudioCapture, OverlappingStartsLeaveOneStoppableCapture) {
  AudioCaptureRegistry registry;
  auto sink = std::make_shared<RecordingSink>();
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> starts;
    for (int i = 0; i < 3; ++i) {
      starts.emplace_back([&] { (void)run_audio_start_task(registry, sink, AudioSource::System); });
    }
    for (auto& t : starts) t.join();
  }
  EXPECT_EQ(registry.captures.size(), 1u);
  // The registry's size cannot reveal a capture that lost its entry but still runs. That one would
  // go on emitting to the same sink and double the rate.
  const double rate = block_rate(*sink, "system");
  EXPECT_GT(rate, 12.0);
  EXPECT_LT(rate, 22.0) << "overlapping starts left two captures";
  stop_audio_capture(registry, std::nullopt);
  std::this_thread::sleep_for(300ms);
  const std::size_t before = sink->count("system");
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(sink->count("system"), before) << "a capture kept running after stop";
}

// The cases below change PULSE_SERVER, so each runs in a child process of its own.
class AudioCaptureDeathTest : public ::testing::Test {
 protected:
  // In this style the child runs the test binary afresh instead of going on from a fork, so it
  // does not depend on threads of the parent.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AudioCaptureDeathTest, DeadServerGivesTheOpenFailure) {
  auto child = [] {
    setenv("PULSE_SERVER", "unix:/nonexistent/vantrelo/native", 1);
    AudioCaptureRegistry registry;
    auto sink = std::make_shared<RecordingSink>();
    for (AudioSource source : {AudioSource::System, AudioSource::Mic}) {
      // An open failure is still an ok Result, whose Json says "ok": false with the reason. An
      // error Result would mean that the task itself failed.
      Result<Json> reply = start_audio_capture(registry, sink, source);
      std::fprintf(stderr, "reply=%s\n", reply.ok() ? dump_compact(*reply).c_str() : "task failed");
      // A start that failed must leave no entry behind, or the next source would begin with a
      // stale one.
      if (!reply.ok() || !registry.captures.empty()) std::exit(1);
    }
    std::exit(0);
  };
  // The expected text is a regular expression matched against the child's stderr, hence the
  // escaped braces and parentheses.
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
              "reply=\\{\"error\":\"Could not open system audio \\(PulseAudio/PipeWire\\): "
              "Connection refused\",\"ok\":false\\}\n"
              "reply=\\{\"error\":\"Could not open microphone \\(PulseAudio/PipeWire\\): "
              "Connection refused\",\"ok\":false\\}");
}

TEST_F(AudioCaptureDeathTest, TimedOutStartLeavesANewerCaptureRunning) {
  auto child = [] {
    // A server that accepts the connection and never answers keeps the first open waiting.
    testing::TempDir dir;
    const std::string path = (dir / "silent").string();
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Listening is enough: the kernel completes connections into the backlog although nothing here
    // calls accept, so the client connects and then waits for an answer.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0)
      std::exit(2);
    const char* saved = std::getenv("PULSE_SERVER");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    std::string real = saved ? saved : "";
    setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);

    AudioCaptureRegistry registry;
    auto sink = std::make_shared<RecordingSink>();
    Result<Json> first = Json();
    std::thread slow([&] { first = start_audio_capture(registry, sink, AudioSource::Mic); });
    // Gives the first start time to read the silent server's address before the variable is set
    // back for the second.
    std::this_thread::sleep_for(1s);
    if (real.empty()) {
      unsetenv("PULSE_SERVER");
    } else {
      setenv("PULSE_SERVER", real.c_str(), 1);
    }
    // Starts while the first is still waiting. When the first then times out, its cleanup must not
    // remove or stop this newer capture of the same source.
    Result<Json> second = start_audio_capture(registry, sink, AudioSource::Mic);
    slow.join();
    std::fprintf(stderr, "first=%s second=%s\n", dump_compact(*first).c_str(),
                 dump_compact(*second).c_str());
    const std::size_t before = sink->count("mic");
    std::this_thread::sleep_for(600ms);
    // 600 ms should bring about 10 blocks, so more than 3 shows a steady flow and not just a
    // leftover block.
    const bool still_running = sink->count("mic") > before + 3;
    const std::size_t entries = registry.captures.size();
    std::fprintf(stderr, "entries=%zu running=%d\n", entries, still_running);
    stop_audio_capture(registry, std::nullopt);
    std::exit(still_running && entries == 1 ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
              "first=\\{\"error\":\"Audio capture did not start in time\",\"ok\":false\\} "
              "second=\\{\"ok\":true,\"sampleRate\":16000\\}\nentries=1 running=1");
}

}  // namespace
}  // namespace vantrelo
