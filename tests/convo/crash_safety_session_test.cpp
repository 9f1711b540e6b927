// Crash safety of the stores: a writer process (the real settings, token and conversation
// stores) is killed with SIGKILL at random moments, hundreds of times, every other time with
// no keyring key. After each kill every file must be its old or its new version (never torn,
// never missing), and the next start must load and list every conversation saved before the
// kill, list nothing that is gone, and hide nothing it can read. Answers the kill cut short
// must be "interrupted" after that start, never left "streaming", holding the beginning of
// their text as it was stored.
// VANTRELO_KILL_ROUNDS sets the number of kills (scripts/crash-kills runs the long form).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.hpp"
#include "convo/files.hpp"
#include "convo/index.hpp"
#include "convo/running.hpp"
#include "crash_answers.hpp"
#include "fsio/read_file.hpp"
#include "secret/storage_key.hpp"
#include "support/temp_dir.hpp"
#include "token/token_store.hpp"

extern char** environ;

namespace vantrelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string writer_path() {
  const char* dir = std::getenv("VANTRELO_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/tests/convo/crash_writer";
}

int kill_rounds() {
  const char* n = std::getenv("VANTRELO_KILL_ROUNDS");
  return n ? std::atoi(n) : 300;
}

// One run of the writer: everything it said before the kill.
class Writer {
 public:
  Writer(const std::vector<std::string>& args, bool without_key) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      if (without_key && v.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
      env.emplace_back(v);
    }
    // No session bus, no keyring: the process has no storage key.
    if (without_key) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus");
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    out_ = fds[0];
  }
  ~Writer() {
    if (pid_ > 0) finish();
    if (out_ >= 0) ::close(out_);
  }

  // Reads until the writer says "ready" (or ends, or the deadline passes).
  bool wait_ready(std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (text_.find("ready\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      if (!read_some()) return false;
    }
    return true;
  }

  // Where the writer is, for a failure message: a hang and a starved process look alike from
  // outside (its state, the kernel function it waits in, its CPU time, what it said).
  std::string describe() const {
    std::string stat = read_file_text("/proc/" + std::to_string(pid_) + "/stat");
    std::string wchan = read_file_text("/proc/" + std::to_string(pid_) + "/wchan");
    std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 2)));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    std::string out = "writer pid " + std::to_string(pid_);
    if (f.size() > 12)
      out += ", state " + f[0] + ", waiting in " + (wchan.empty() ? "?" : wchan) + ", " +
             std::to_string((std::stoll(f[11]) + std::stoll(f[12])) * 1000 / sysconf(_SC_CLK_TCK)) +
             " ms of CPU";
    return out + ", said: \"" + text_ + "\"";
  }

  // Kills it, reads what is left and gives the wait status.
  int finish() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    while (read_some()) {
    }
    return status;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    // A line cut off by the kill was never finished.
    if (!text_.empty() && text_.back() != '\n' && !out.empty()) out.pop_back();
    return out;
  }

 private:
  bool read_some() {
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

// What the test knows was stored, and the one step that may have been cut short.
struct Model {
  std::optional<std::uint64_t> config, token;
  std::map<std::string, std::set<std::string>> live;  // conversation -> messages stored
  std::set<std::string> deleted;
  // Answers begun, by conversation and answer id: whether their end was stored.
  std::map<std::pair<std::string, std::string>, bool> answers;
  std::uint64_t next_generation = 1;

  std::vector<std::string> in_flight;  // the words of the last "begin" without its end

  void apply(const std::vector<std::string>& lines) {
    in_flight.clear();
    for (const std::string& line : lines) {
      std::istringstream in(line);
      std::vector<std::string> w;
      for (std::string word; in >> word;) w.push_back(word);
      if (w.empty() || w[0] == "ready") continue;
      if (w[0] == "begin") {
        in_flight.assign(w.begin() + 1, w.end());
        if (in_flight[0] == "config") next_generation = std::stoull(in_flight[1]) + 1;
        continue;
      }
      const std::string kind = in_flight.empty() ? "" : in_flight[0];
      if (w[0] == "done") {
        if (kind == "config") config = std::stoull(in_flight[1]);
        if (kind == "token") token = std::stoull(in_flight[1]);
        if (kind == "create") live[w.at(2)];
        if (kind == "append") live[in_flight[1]].insert(in_flight[2]);
        if (kind == "answer") {
          // The question "q<g>" and the answer "a<g>".
          live[in_flight[1]].insert("q" + in_flight[2].substr(1));
          live[in_flight[1]].insert(in_flight[2]);
          answers[{in_flight[1], in_flight[2]}] = false;
        }
        if (kind == "end") answers[{in_flight[1], in_flight[2]}] = true;
        if (kind == "delete") {
          live.erase(in_flight[1]);
          deleted.insert(in_flight[1]);
        }
      }
      if (kind == "delete" && w[0] == "failed") live.erase(in_flight[1]);
      in_flight.clear();
    }
  }

  bool in_flight_is(std::string_view kind) const {
    return !in_flight.empty() && in_flight[0] == kind;
  }
};

std::vector<std::string> message_ids(const Json& conversation) {
  std::vector<std::string> ids;
  if (const Json* messages = json_array(conversation, "messages"))
    for (const Json& m : *messages) ids.push_back(json_string_or_empty(m, "id"));
  return ids;
}

class CrashSafety : public ::testing::Test {
 protected:
  fs::path config_dir() const { return tmp_ / "config"; }
  fs::path convo_dir() const { return tmp_ / "data" / "conversations"; }

  // Everything the files say after a kill, checked against the model. Adds conversations a
  // create cut short left behind, drops ones a cut delete removed.
  void check_after_kill(const std::string& where) {
    SCOPED_TRACE(where);
    // Settings: old or new "notes", never torn.
    const fs::path settings = config_dir() / kConfigFileName;
    if (!model_.config && model_.in_flight_is("config") && fs::exists(settings)) {
      model_.config = std::stoull(model_.in_flight[1]);
    }
    if (model_.config) {
      auto bytes = read_file_bytes(settings);
      ASSERT_TRUE(bytes) << "the settings file is missing";
      auto parsed = parse_json(*bytes);
      ASSERT_TRUE(parsed && parsed->is_object()) << "torn settings file: " << *bytes;
      const std::string notes = json_string_or_empty(*parsed, "notes");
      if (model_.in_flight_is("config") && notes == "n" + model_.in_flight[1]) {
        model_.config = std::stoull(model_.in_flight[1]);  // the cut step got through
      }
      EXPECT_EQ(notes, "n" + std::to_string(*model_.config)) << *bytes;
    }
    // Token: old or new.
    if (!model_.token && model_.in_flight_is("token") &&
        fs::exists(config_dir() / kTokenFileName)) {
      model_.token = std::stoull(model_.in_flight[1]);
    }
    if (model_.token) {
      TokenStore tokens(config_dir());
      const std::string token = tokens.get_token();
      if (model_.in_flight_is("token") && token == "t" + model_.in_flight[1]) {
        model_.token = std::stoull(model_.in_flight[1]);
      }
      EXPECT_EQ(token, "t" + std::to_string(*model_.token));
    }

    // The next start: the index brought in line, then the answers left streaming ended.
    {
      ConversationFiles files(convo_dir());
      (void)list_conversation_summaries(files);
      (void)recover_interrupted_answers(files);
    }

    // Every record and the index open whole.
    std::set<std::string> on_disk;
    std::map<std::string, Json> records;
    std::error_code ec;  // a kill at start-up may come before the folder exists
    for (const auto& entry : fs::directory_iterator(convo_dir(), ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(".json") || !entry.is_regular_file()) continue;
      SealedRead read = read_sealed_json_checked(entry.path());
      ASSERT_EQ(read.fault, SealedReadFault::kNone) << "torn or unreadable " << name;
      if (name == "index.json") {
        EXPECT_TRUE(read.value->is_array()) << "index.json is not a list";
        continue;
      }
      const std::string id = name.substr(0, name.size() - 5);
      EXPECT_EQ(json_string_or_empty(*read.value, "id"), id);
      on_disk.insert(id);
      records[id] = std::move(*read.value);
    }

    // What a cut step may have left either way.
    if (model_.in_flight_is("create"))
      for (const auto& id : on_disk)
        if (!model_.live.count(id) && !model_.deleted.count(id)) model_.live[id];
    if (model_.in_flight_is("delete") && !on_disk.count(model_.in_flight[1])) {
      model_.live.erase(model_.in_flight[1]);
      model_.deleted.insert(model_.in_flight[1]);
    }

    if (model_.in_flight_is("append") && model_.live.count(model_.in_flight[1])) {
      auto stored = message_ids(records[model_.in_flight[1]]);
      if (std::find(stored.begin(), stored.end(), model_.in_flight[2]) != stored.end())
        model_.live[model_.in_flight[1]].insert(model_.in_flight[2]);
    }
    if (model_.in_flight_is("answer") && model_.live.count(model_.in_flight[1])) {
      auto stored = message_ids(records[model_.in_flight[1]]);
      const std::string& answer = model_.in_flight[2];
      if (std::find(stored.begin(), stored.end(), answer) != stored.end()) {
        model_.live[model_.in_flight[1]].insert(answer);
        model_.answers[{model_.in_flight[1], answer}] = false;
      }
    }
    // No answer is left streaming; each holds its whole text once its end was stored, else
    // the beginning of it (whole words) as last stored.
    const std::string whole = testing::whole_answer();
    for (const auto& [id, record] : records) {
      if (const Json* messages = json_array(record, "messages")) {
        for (const Json& m : *messages) {
          const std::string mid = json_string_or_empty(m, "id");
          EXPECT_NE(json_string_or_empty(m, "status"), "streaming")
              << "answer " << mid << " of " << id << " was left streaming";
          auto answer = model_.answers.find({id, mid});
          if (answer == model_.answers.end()) continue;
          const std::string status = json_string_or_empty(m, "status");
          const std::string content = json_string_or_empty(m, "content");
          if (!answer->second && model_.in_flight_is("end") && model_.in_flight[1] == id &&
              model_.in_flight[2] == mid && status == "complete")
            answer->second = true;  // the cut end got through
          if (answer->second) {
            EXPECT_EQ(status, "complete") << mid;
            EXPECT_EQ(content, whole) << mid;
          } else {
            ++drift_.answers_cut;
            EXPECT_EQ(status, "interrupted") << mid;
            EXPECT_TRUE(whole.rfind(content, 0) == 0 && (content.empty() || content.back() == ' '))
                << "answer " << mid << " holds \"" << content << "\"";
          }
        }
      }
    }
    std::erase_if(model_.answers, [&](const auto& a) { return !model_.live.count(a.first.first); });
    for (const auto& [id, messages] : model_.live) {
      ASSERT_TRUE(on_disk.count(id)) << "conversation " << id << " was lost";
      auto stored = message_ids(records[id]);
      for (const auto& m : messages)
        EXPECT_NE(std::find(stored.begin(), stored.end(), m), stored.end())
            << "message " << m << " of " << id << " was lost";
    }
    for (const auto& id : on_disk)
      EXPECT_TRUE(model_.live.count(id)) << "a deleted conversation came back: " << id;

    // The next start lists every conversation on disk, each once, with the summary of its
    // record (a kill between a record's write and the index's is repaired at open), and each
    // one loads.
    ConversationFiles files(convo_dir());
    IndexSnapshot listed = list_conversation_summaries(files).value();
    ASSERT_TRUE(listed);
    std::set<std::string> listed_ids;
    for (const IndexEntry& entry : *listed) {
      const Json s = entry.summary();
      const std::string id = json_string_or_empty(s, "id");
      EXPECT_TRUE(listed_ids.insert(id).second) << "listed twice: " << id;
      if (!records.count(id)) {
        ADD_FAILURE() << "listed without a file: " << id;
      } else {
        EXPECT_EQ(s, summarize_conversation(records[id])) << "stale summary of " << id;
      }
    }
    for (const auto& id : on_disk) {
      EXPECT_TRUE(listed_ids.count(id)) << "a stored conversation is not listed: " << id;
      EXPECT_TRUE(load_conversation(files, id)) << "listed but does not load: " << id;
    }

    // A kill may leave the temporary file of the write it cut.
    std::size_t temp_files = 0;
    for (const auto& entry : fs::directory_iterator(convo_dir(), ec))
      if (entry.path().extension() == ".tmp") ++temp_files;
    drift_.temp_files = temp_files;
  }

  // The temporary files the kills left at the end (the next run's open removes them).
  struct Drift {
    std::size_t temp_files = 0;
    std::size_t answers_cut = 0;  // times an answer cut by a kill was found ended
  };

  testing::TempDir tmp_;
  Model model_;
  Drift drift_;
};

TEST_F(CrashSafety, EveryKillLeavesOldOrNewFilesAndHidesNoConversation) {
  ASSERT_TRUE(has_storage_key()) << "the session keyring gives this test its key";
  const int rounds = kill_rounds();
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  int killed_mid_step = 0;
  for (int round = 0; round < rounds && !HasFatalFailure(); ++round) {
    const bool without_key = round % 2 == 1;
    std::vector<std::string> args = {writer_path(), config_dir().string(), convo_dir().string(),
                                     std::to_string(rng()), std::to_string(model_.next_generation)};
    for (const auto& [id, messages] : model_.live) args.push_back(id);

    Writer writer(args, without_key);
    if (rng() % 5 == 0) {
      // Now and then during start-up, while the store is being opened.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60'000));
    } else {
      ASSERT_TRUE(writer.wait_ready(60s)) << "the writer did not start: " << writer.describe();
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40'000));
    }
    const int status = writer.finish();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended on its own, status " << status;
    model_.apply(writer.lines());
    if (!model_.in_flight.empty()) ++killed_mid_step;
    check_after_kill("round " + std::to_string(round) + " of seed " + std::to_string(seed) +
                     (without_key ? " (no key)" : ""));
  }
  RecordProperty("kills", rounds);
  RecordProperty("killed_mid_step", killed_mid_step);
  RecordProperty("temp_files", static_cast<int>(drift_.temp_files));
  std::printf(
      "%d kills (%d in the middle of a step), %zu conversations at the end, %zu "
      "temporary files left, %zu looks at answers a kill had cut\n",
      rounds, killed_mid_step, model_.live.size(), drift_.temp_files, drift_.answers_cut);
}

}  // namespace
}  // namespace vantrelo
