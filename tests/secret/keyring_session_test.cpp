// The storage key against a real gnome-keyring. Every scenario runs in child processes of this
// program inside a private bus with its own keyring (private_keyring.sh), so items seeded here
// never meet the shared session's keyring and other tests' keys.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "convo/files.hpp"
#include "convo/index.hpp"
#include "convo/messages.hpp"
#include "convo/running.hpp"
#include "convo/service.hpp"
#include "secret/envelope.hpp"
#include "secret/keyring.hpp"
#include "secret/storage_key.hpp"
#include "support/files.hpp"
#include "support/shell_quote.hpp"
#include "support/temp_dir.hpp"
#include "token/token_store.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

extern char** environ;

namespace vantrelo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::shell_quote;

// The program's folders under the XDG bases its scenarios give it.
constexpr const char* kIdentifier = "app.vantrelo.desktop";

long long ms_since(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The built program: in VANTRELO_BINARY_DIR, or the build folder this test program sits in.
fs::path program_path() {
  const char* dir = std::getenv("VANTRELO_BINARY_DIR");
  if (dir && *dir) return fs::path(dir) / "vantrelo";
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() / "vantrelo";
}

// What changed from `before` to `after`, by name; "" when nothing did.
std::string differences(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
  std::string said;
  for (const auto& [name, bytes] : before) {
    auto now = after.find(name);
    if (now == after.end())
      said += "gone: " + name + "\n";
    else if (now->second != bytes)
      said += "changed: " + name + "\n";
  }
  for (const auto& [name, bytes] : after)
    if (!before.count(name)) said += "new: " + name + "\n";
  return said;
}

// --- child side: one step of a scenario, chosen by VANTRELO_KEYRING_CHILD -------------------

// A filter of a stand-in owner's connection: method calls it receives are dropped, never
// answered, but for pings where `pings` says so.
GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                         gpointer pings) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  if (GPOINTER_TO_INT(pings) &&
      g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.DBus.Peer") == 0)
    return message;
  g_object_unref(message);
  return nullptr;
}

TEST(KeyringChild, Step) {
  const char* step = std::getenv("VANTRELO_KEYRING_CHILD");
  if (!step) GTEST_SKIP() << "runs only as a child of the scenarios below";
  fs::path dir = std::getenv("VANTRELO_CHILD_DIR");
  std::string s = step;
  if (s.rfind("seal", 0) == 0) {
    // "seal" seals the file "text"; "sealN" the text "record N", into "envelopeN".
    const std::string n = s.substr(4);
    const std::string text = n.empty() ? testing::read_file(dir / "text") : "record " + n;
    testing::write_file(dir / ("envelope" + n), seal_envelope(text));
  } else if (s.rfind("open", 0) == 0) {
    const std::string n = s.substr(4);
    Result<std::string> r = open_envelope(testing::read_file(dir / ("envelope" + n)));
    testing::write_file(dir / ("opened" + n), r ? "ok:" + r.value() : "error:" + r.error());
  } else if (s == "check" || s == "has") {
    // The check alone, or a lookup as a press makes one; how long it took in "<step>-ms".
    const auto began = std::chrono::steady_clock::now();
    if (s == "check") {
      check_keyring_on_bus();
    } else {
      has_storage_key();
    }
    const auto took = std::chrono::steady_clock::now() - began;
    testing::write_file(
        dir / (s + "-ms"),
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    const std::optional<bool> known = storage_key_known();
    testing::write_file(dir / s, !known ? "not known yet" : *known ? "a key" : "no key");
  } else if (s == "vault") {
    // A collection "vault" whose password is "pw-1", made without a prompt through
    // gnome-keyring's own interface; its path in the file "vault".
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    auto call = [&](const char* interface, const char* method, GVariant* args) {
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", interface, method, args,
          nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
      if (error) g_error_free(error);
      return reply;
    };
    GVariant* opened = call("org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")));
    ASSERT_NE(opened, nullptr);
    const gchar* session = nullptr;
    g_variant_get_child(opened, 1, "&o", &session);
    GVariantBuilder label;
    g_variant_builder_init(&label, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&label, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("vault"));
    const char password[] = "pw-1";
    GVariant* master = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, sizeof password - 1, 1),
        "text/plain");
    GVariant* made =
        call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
             "CreateWithMasterPassword", g_variant_new("(a{sv}@(oayays))", &label, master));
    ASSERT_NE(made, nullptr);
    const gchar* path = nullptr;
    g_variant_get(made, "(&o)", &path);
    testing::write_file(dir / s, path);
    g_variant_unref(made);
    g_variant_unref(opened);
  } else if (s == "owner-silent" || s == "owner-pings-only") {
    // Owns the name SECRET_SERVICE_BUS_NAME gives and answers no call (a ping alone), until
    // ended; the file of the step's name says when the name is owned.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    g_dbus_connection_add_filter(bus, drop_calls, GINT_TO_POINTER(s == "owner-pings-only"),
                                 nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", g_getenv("SECRET_SERVICE_BUS_NAME"), 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(owned, nullptr);
    g_variant_unref(owned);
    testing::write_file(dir / s, "owned");
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  } else if (s == "history" || s == "history-signed-in") {
    // What an earlier run stored under the key the keyring holds, in the program's folders under
    // "config" and "data": a conversation with a question and its answer; "-signed-in" adds the
    // sign-in and an answer that run left streaming (its mark kept in "running").
    auto files = std::make_shared<ConversationFiles>(dir / "data" / kIdentifier / "conversations");
    ConversationService service(files, nullptr);
    Result<Json> made = service.create_conversation("general");
    ASSERT_TRUE(made) << made.error();
    const std::string id = (*made)["id"].get<std::string>();
    ASSERT_TRUE(append_message(*files, id, {{"role", "user"}, {"content", "What is a B-tree?"}}));
    ASSERT_TRUE(append_message(
        *files, id, {{"role", "ai"}, {"content", "A search tree."}, {"status", "complete"}}));
    if (s == "history-signed-in") {
      ASSERT_TRUE(mark_answer_running(*files, id, "answer-2"));
      ASSERT_TRUE(append_message(
          *files, id,
          {{"id", "answer-2"}, {"role", "ai"}, {"content", "Half an"}, {"status", "streaming"}}));
      fs::create_directories(dir / "config" / kIdentifier);
      TokenStore(dir / "config" / kIdentifier).set_token("tok-earlier-run");
    }
    flush_conversation_index(*files);
  } else if (s == "SIGTERM" || s == "SIGINT") {
    // The program started as a user starts it, on those folders, and ended by the signal once
    // the keyring's unlock prompt stands. "ended" says how it ended, "ended-ms" how long after
    // the signal, "prompt-ms" how long the prompt took to come (the bound counts it: it grows
    // with the machine's load); a program still running past the bound is killed.
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (dir / "config").string(),
                                    "XDG_DATA_HOME=" + (dir / "data").string(),
                                    "VANTRELO_SERVER_URL=http://127.0.0.1:9"};
    for (char** e = environ; *e; ++e) {
      const std::string kept = *e;
      if (!kept.starts_with("XDG_CONFIG_HOME=") && !kept.starts_with("XDG_DATA_HOME=") &&
          !kept.starts_with("VANTRELO_SERVER_URL="))
        env.push_back(kept);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = program_path().string();
    const std::string log = (dir / "program-log").string();
    const auto started = Clock::now();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    const bool prompt =
        std::system("timeout 60 xdotool search --sync --name Unlock >/dev/null") == 0;
    const long long prompt_ms = ms_since(started);
    testing::write_file(dir / "prompt-ms", std::to_string(prompt_ms));
    if (!prompt) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      testing::write_file(dir / "ended", "no unlock prompt came");
      return;
    }
    const int signal = s == "SIGTERM" ? SIGTERM : SIGINT;
    const long long allowed = 3000 + prompt_ms;
    const int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(watch, 0);
    const auto signalled = Clock::now();
    ::kill(pid, signal);
    pollfd ended{watch, POLLIN, 0};
    const bool gone = ::poll(&ended, 1, static_cast<int>(allowed)) == 1;
    const long long took = ms_since(signalled);
    ::close(watch);
    if (!gone) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    testing::write_file(dir / "ended-ms", std::to_string(took));
    testing::write_file(dir / "ended", !gone ? "still running " + std::to_string(allowed) + " ms on"
                                       : WIFEXITED(status)
                                           ? "exit " + std::to_string(WEXITSTATUS(status))
                                       : WIFSIGNALED(status)
                                           ? "killed by signal " + std::to_string(WTERMSIG(status))
                                           : "ended");
  } else if (s.rfind("key", 0) == 0) {
    std::optional<std::string> key = get_or_create_storage_key();
    testing::write_file(dir / s, key ? hex_lower(*key) : "none");
  } else {
    FAIL() << "unknown step " << s;
  }
}

// --- parent side ---------------------------------------------------------------------------

class KeyringScenario : public ::testing::Test {
 protected:
  // Runs `snippet` in a private keyring session; $CHILD runs one step of this program.
  int run(const std::string& snippet) {
    fs::path script = fs::path(VANTRELO_SOURCE_DIR_OR_EMPTY()) / "tests/secret/private_keyring.sh";
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string prelude =
        "export VANTRELO_CHILD_DIR=" + shell_quote(dir_.path()) + "; SELF=" + shell_quote(self) +
        "; ERR=" + shell_quote((dir_ / "stderr").string()) +
        "; child() { VANTRELO_KEYRING_CHILD=$1 ${AS:-} \"$SELF\" "
        "--gtest_filter=KeyringChild.Step >/dev/null 2>>\"$ERR\"; }; " +
        "count() { gdbus call --session --dest org.freedesktop.secrets "
        "--object-path /org/freedesktop/secrets --method "
        "org.freedesktop.Secret.Service.SearchItems "
        "\"{'application': 'vantrelo', 'purpose': 'storage-key'}\" "
        "| { grep -o /collection/ || true; } | wc -l > \"$VANTRELO_CHILD_DIR/$1\"; }; "
        "seed() { printf %s \"$1\" | secret-tool store --label=seed "
        "application vantrelo purpose storage-key \"${@:2}\"; }; ";
    std::string cmd = shell_quote(script.string()) + " " + shell_quote(prelude + snippet) + " 2>>" +
                      shell_quote((dir_ / "stderr").string());
    return std::system(cmd.c_str());
  }
  static const char* VANTRELO_SOURCE_DIR_OR_EMPTY() {
    const char* d = std::getenv("VANTRELO_SOURCE_DIR");
    return d ? d : "";
  }
  // An X server of the scenario's own, where the bus's prompter shows the keyring's unlock
  // prompt; a collection "vault" (password "pw-1", its path in $V) holding a storage key, locked
  // once `while_unlocked` has run.
  static std::string locked_vault(const std::string& while_unlocked = ":") {
    return "rm -f \"$VANTRELO_CHILD_DIR/x\"; "
           "Xvfb -displayfd 4 -screen 0 1024x768x24 -nolisten tcp 4>\"$VANTRELO_CHILD_DIR/x\" "
           ">/dev/null 2>&1 & xserver=$!; trap 'kill $xserver' EXIT; "
           "until [ -s \"$VANTRELO_CHILD_DIR/x\" ]; do sleep 0.1; done; "
           "export DISPLAY=:$(head -1 \"$VANTRELO_CHILD_DIR/x\"); "
           "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
           "--method org.freedesktop.DBus.UpdateActivationEnvironment "
           "\"{'DISPLAY': '$DISPLAY', 'NO_AT_BRIDGE': '1'}\" >/dev/null; "
           "child vault; V=$(cat \"$VANTRELO_CHILD_DIR/vault\"); "
           "seed 0123456789abcdef0123456789ABCDEF --collection=\"$V\"; " +
           while_unlocked +
           "; gdbus call --session --dest org.freedesktop.secrets --object-path "
           "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
           "\"[objectpath '$V']\" >/dev/null; ";
  }
  std::string file(const std::string& name) { return testing::read_file(dir_ / name); }
  std::string count(const std::string& name) {
    std::string c = file(name);
    while (!c.empty() && (c.back() == '\n' || c.back() == ' ')) c.pop_back();
    return c;
  }

  testing::TempDir dir_;
};

TEST_F(KeyringScenario, TheKeyCreatedByOneProcessOpensRecordsInTheNext) {
  testing::write_file(dir_ / "text", "token-abc \"quoted\"");
  ASSERT_EQ(run("count before; child seal; child open; child key1; child key2; count after"), 0)
      << file("stderr");
  Json env = *parse_json(file("envelope"));
  EXPECT_EQ(env["enc"], true);
  EXPECT_EQ(file("opened"), "ok:token-abc \"quoted\"");
  EXPECT_EQ(file("key1").size(), 64u);
  EXPECT_EQ(file("key1"), file("key2"));
  EXPECT_EQ(count("before"), "0");
  EXPECT_EQ(count("after"), "1");
}

// Processes started together on an empty keyring each made a key, each replacing the item of
// the one before, so what all but the last had sealed could never be opened again. Whatever
// stands where the lookup's lock goes, it is not ours: set aside, never followed or opened
// blocking, and the lock made anew (once each process went on without it). Where the runtime
// folder gives no lock (read-only, missing, or the lock held elsewhere past the wait), the
// processes share the one in the cache folder instead.
TEST_F(KeyringScenario, ProcessesStartedTogetherOnAnEmptyKeyringShareOneKey) {
  struct Case {
    const char* name;
    // Shell commands putting something at "$LOCK", or setting AS (what the children run under)
    // and holder (a process to end once the records are sealed).
    const char* place;
    bool in_runtime;  // the lock is in the runtime folder afterwards
    bool set_aside;   // something was moved aside there
    bool in_cache;    // the lock was taken in the cache folder
  };
  const Case cases[] = {
      {"nothing there", ":", true, false, false},
      {"a link to a file of the user's", "ln -s \"$VANTRELO_CHILD_DIR/users-file\" \"$LOCK\"", true,
       true, false},
      {"a dangling link", "ln -s \"$XDG_RUNTIME_DIR/nowhere\" \"$LOCK\"", true, true, false},
      {"a FIFO", "mkfifo \"$LOCK\"", true, true, false},
      {"another user's file", "touch \"$LOCK\"; chown 65534:65534 \"$LOCK\"", true, true, false},
      // Root writes anywhere: its children go without that power.
      {"a read-only runtime folder",
       "chmod 500 \"$XDG_RUNTIME_DIR\"; if [ \"$(id -u)\" = 0 ]; then "
       "AS='setpriv --bounding-set=-dac_override,-dac_read_search --'; fi",
       false, false, true},
      {"a missing runtime folder", "AS=\"env XDG_RUNTIME_DIR=$VANTRELO_CHILD_DIR/none\"", false,
       false, true},
      {"the lock held elsewhere past the wait",
       "rm -f \"$VANTRELO_CHILD_DIR/held\"; "
       "( flock 9 && : > \"$VANTRELO_CHILD_DIR/held\" && exec sleep 60 ) 9>>\"$LOCK\" & "
       "holder=$!; until [ -e \"$VANTRELO_CHILD_DIR/held\" ]; do sleep 0.1; done",
       true, false, true},
  };
  for (const Case& c : cases) {
    // A race: each case has a few rounds to lose it in.
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      testing::write_file(dir_ / "users-file", "the user's own");
      for (int i = 1; i <= 6; ++i) fs::remove(dir_ / ("opened" + std::to_string(i)));
      const int status =
          run("LOCK=\"$XDG_RUNTIME_DIR/vantrelo-storage-key.lock\"; AS=; holder=; " +
              std::string(c.place) +
              "; seals=; for i in 1 2 3 4 5 6; do child seal$i & seals=\"$seals $!\"; done; "
              "wait $seals; if [ -n \"$holder\" ]; then kill $holder; wait $holder || true; fi; "
              "for i in 1 2 3 4 5 6; do child open$i; done; count after; "
              "chmod 700 \"$XDG_RUNTIME_DIR\"; "
              "ls -A \"$XDG_RUNTIME_DIR\" > \"$VANTRELO_CHILD_DIR/runtime\"; "
              "{ ls -A \"$XDG_CACHE_HOME\" 2>/dev/null || true; } > \"$VANTRELO_CHILD_DIR/cache\"");
      ASSERT_EQ(status, 0) << file("stderr");
      for (int i = 1; i <= 6; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(file("opened" + n), "ok:record " + n);
      }
      EXPECT_EQ(count("after"), "1");
      EXPECT_EQ(file("users-file"), "the user's own");
      const std::string runtime = file("runtime");
      const std::string cache = file("cache");
      EXPECT_EQ(runtime.find("vantrelo-storage-key.lock\n") != std::string::npos, c.in_runtime)
          << runtime;
      EXPECT_EQ(runtime.find("vantrelo-storage-key.lock.corrupt-") != std::string::npos,
                c.set_aside)
          << runtime;
      EXPECT_EQ(cache.find("vantrelo-storage-key.lock\n") != std::string::npos, c.in_cache)
          << cache;
    }
  }
}

// Where its lock cannot be had in the runtime folder, the lookup takes the one in the cache
// folder; where neither can be had, it goes on without a lock after a while. Either way it says
// so.
TEST_F(KeyringScenario, WithoutItsLockTheLookupGoesOnAndSaysSo) {
  struct Case {
    const char* name;
    const char* snippet;
    const char* said;  // on standard error
  };
  // Holds the locks of the folders named by the arguments for 30 s.
  const std::string hold =
      "hold() { ( for d in \"$@\"; do exec {fd}>>\"$d/vantrelo-storage-key.lock\"; flock $fd; "
      "done; : > \"$VANTRELO_CHILD_DIR/held\"; exec sleep 30 ) & holder=$!; "
      "until [ -e \"$VANTRELO_CHILD_DIR/held\" ]; do sleep 0.1; done; }; "
      "mkdir -p -m 700 \"$XDG_CACHE_HOME\"; ";
  const Case cases[] = {
      {"no runtime folder", "XDG_RUNTIME_DIR=\"$VANTRELO_CHILD_DIR/none\" child key1",
       "/none/vantrelo-storage-key.lock could not be made (No such file or directory); taking "},
      {"the runtime folder's held past the wait",
       "hold \"$XDG_RUNTIME_DIR\"; child key1; kill $holder || true",
       "/run/vantrelo-storage-key.lock is still held by another process after 5 s; taking "},
      {"no runtime folder, and the cache folder is a file",
       ": > \"$VANTRELO_CHILD_DIR/file\"; XDG_RUNTIME_DIR=\"$VANTRELO_CHILD_DIR/none\" "
       "XDG_CACHE_HOME=\"$VANTRELO_CHILD_DIR/file\" child key1",
       "/file/vantrelo-storage-key.lock could not be made (Not a directory); looking the key up "
       "without it"},
      {"no runtime folder, and others may write in the cache folder",
       "chmod 777 \"$XDG_CACHE_HOME\"; XDG_RUNTIME_DIR=\"$VANTRELO_CHILD_DIR/none\" child key1",
       "could not be made (its folder is not the user's alone to write in); looking the key up "
       "without it"},
      {"both held past the wait",
       "hold \"$XDG_RUNTIME_DIR\" \"$XDG_CACHE_HOME\"; child key1; kill $holder || true",
       "/.cache/vantrelo-storage-key.lock is still held by another process after 5 s; looking "
       "the key up without it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "held");
    testing::write_file(dir_ / "stderr", "");
    ASSERT_EQ(run(hold + c.snippet), 0) << file("stderr");
    EXPECT_EQ(file("key1").size(), 64u) << file("key1");
    const std::string err = file("stderr");
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
  }
}

// Asked at the start, the session bus tells whether a run will have a keyring, without asking
// the keyring for anything (no unlock prompt): where no Secret Service answers (none on the bus,
// one the bus lists whose program exits or never takes the name, an owner of the name that never
// answers) the run is known within the bound to store everything plain; where one answers,
// started by the check if need be, nothing is settled until the key itself is looked up. A
// lookup made without that check (a start without the setup window) goes through it first, and
// no call of a lookup waits past the bound for a service that takes calls and never answers.
TEST_F(KeyringScenario, TheBusSaysWithinItsBoundWhenARunHasNoKeyring) {
  struct Case {
    const char* name;
    const char* bus;   // sets AS (the bus and name the child runs with) and starts what it needs
    const char* step;  // "check" (the check alone) or "has" (a lookup, as a press makes one)
    const char* known;
    const char* said;  // why the run has no keyring, on standard error; none where it has one
  };
  // A session bus of the child's own, which can start what `services` holds; a stand-in owner
  // of another name on the keyring's bus, answering nothing or a ping alone.
  const std::string prelude =
      "mkdir -p \"$VANTRELO_CHILD_DIR/services\"; rm -f \"$VANTRELO_CHILD_DIR/services/\"*; "
      "OWN=\"env VANTRELO_BUS_SERVICES=$VANTRELO_CHILD_DIR/services bash "
      "$VANTRELO_SOURCE_DIR/tests/support/bus_of_its_own.sh\"; "
      "service() { printf '[D-BUS Service]\\nName=org.freedesktop.secrets\\nExec=%s\\n' \"$1\" "
      "> \"$VANTRELO_CHILD_DIR/services/secrets.service\"; AS=$OWN; }; "
      "owner=; stand_in() { rm -f \"$VANTRELO_CHILD_DIR/$1\"; "
      "( export VANTRELO_KEYRING_CHILD=$1 SECRET_SERVICE_BUS_NAME=org.example.StandIn; "
      "exec \"$SELF\" --gtest_filter=KeyringChild.Step >/dev/null 2>>\"$ERR\" ) & owner=$!; "
      "AS='env SECRET_SERVICE_BUS_NAME=org.example.StandIn'; "
      "until [ -e \"$VANTRELO_CHILD_DIR/$1\" ]; do sleep 0.1; done; }; ";
  // Another gnome-keyring, in folders of its own, for the bus of the child's own to start.
  const std::string another_keyring =
      "D=$VANTRELO_CHILD_DIR/other; mkdir -p -m 700 \"$D/run\" \"$D/home\"; "
      "service \"/usr/bin/env HOME=$D/home XDG_DATA_HOME=$D/home/.local/share "
      "XDG_RUNTIME_DIR=$D/run /usr/bin/gnome-keyring-daemon --start --foreground "
      "--components=secrets\"";
  const std::string never_takes_the_name =
      "service \"/bin/sh -c 'while kill -0 \\$PPID 2>/dev/null; do sleep 1; done'\"";
  const Case cases[] = {
      {"the keyring running", "AS=", "check", "not known yet", nullptr},
      {"one the bus starts", another_keyring.c_str(), "check", "not known yet", nullptr},
      {"no Secret Service on the bus", "AS=$OWN", "check", "no key",
       "[secret] the session bus has no Secret Service (org.freedesktop.secrets), and none it can "
       "start: this run stores sign-in and history unencrypted"},
      {"one whose program exits", "service /bin/false", "check", "no key",
       "[secret] the session bus could not start the Secret Service (org.freedesktop.secrets): "},
      {"one whose program never takes the name", never_takes_the_name.c_str(), "check", "no key",
       "[secret] the session bus did not start the Secret Service (org.freedesktop.secrets) within "
       "5 s: this run stores sign-in and history unencrypted"},
      {"an owner that never answers", "stand_in owner-silent", "check", "no key",
       "[secret] the Secret Service (org.example.StandIn) gave no answer within 5 s: this run "
       "stores sign-in and history unencrypted"},
      {"no bus at all", "AS='env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus'", "check",
       "no key", "[secret] no session bus ("},
      {"looked up without the check, one that never takes the name", never_takes_the_name.c_str(),
       "has", "no key",
       "[secret] the session bus did not start the Secret Service (org.freedesktop.secrets) within "
       "5 s: this run stores sign-in and history unencrypted"},
      {"looked up, an owner that answers a ping and nothing else", "stand_in owner-pings-only",
       "has", "no key", "[secret] the keyring gave no answer within 5 s (opening a session)"},
  };
  // What a check costs where the bus answers at once, measured in this run: the allowance for
  // the machine's load.
  fs::remove(dir_ / "check-ms");
  ASSERT_EQ(run(prelude + "AS=$OWN; child check"), 0) << file("stderr");
  const long long quick = std::stoll("0" + file("check-ms"));
  const long long allowed = kKeyringAnswerMs + 2000 + 4 * quick;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string step = c.step;
    fs::remove(dir_ / step);
    testing::write_file(dir_ / "stderr", "");
    ASSERT_EQ(run(prelude + c.bus + "; child " + step +
                  "; if [ -n \"$owner\" ]; then kill $owner; wait $owner || true; fi; count after"),
              0)
        << file("stderr");
    EXPECT_EQ(file(step), c.known) << file("stderr");
    const long long took = std::stoll("0" + file(step + "-ms"));
    EXPECT_LE(took, allowed) << "answered after " << took << " ms";
    // Nothing was made, and where there is no keyring the log says why.
    EXPECT_EQ(count("after"), "0");
    const std::string err = file("stderr");
    EXPECT_NE(err.find(c.said ? c.said : ""), std::string::npos) << err;
    if (!c.said) {
      EXPECT_EQ(err.find("[secret]"), std::string::npos) << err;
    }
  }
}

// The key's item sits in a locked collection: the lookup waits at the unlock prompt for as long
// as the user takes, past the bound of a call to the keyring, and reads the key once unlocked.
TEST_F(KeyringScenario, AnUnlockPromptTakesTheUsersTime) {
  const int user_takes_s = kKeyringAnswerMs / 1000 + 3;
  // The user types the password into the prompt once it has stood for `user_takes_s`.
  ASSERT_EQ(run(locked_vault() +
                "AS='timeout 60' child has & lookup=$!; "
                "timeout 60 xdotool search --sync --name 'Unlock' >/dev/null; "
                "sleep " +
                std::to_string(user_takes_s) +
                "; xdotool type pw-1; xdotool key Return; "
                "wait $lookup; count after"),
            0)
      << file("stderr");
  EXPECT_EQ(file("has"), "a key") << file("stderr");
  EXPECT_GE(std::stoll("0" + file("has-ms")), user_takes_s * 1000LL);
  EXPECT_EQ(count("after"), "1");
}

// A signal while the keyring's unlock prompt stands: the program went on until the prompt was
// answered (for good where a wrong password was typed), its exit pass waiting for the store's
// lock, which the history's first read held while it waited for the key. It ends within moments,
// with the status its manual page gives, and what was stored stays as it was.
TEST_F(KeyringScenario, ASignalEndsTheProgramWhileTheUnlockPromptStands) {
  struct Row {
    const char* signal;
    const char* stored;  // the child step storing what an earlier run left
    int status;
  };
  const Row rows[] = {
      // The history's first read is what asks for the key.
      {"SIGTERM", "history", 128 + SIGTERM},
      // The sign-in and the answer left streaming ask for it too, from threads of their own.
      {"SIGINT", "history-signed-in", 128 + SIGINT},
  };
  const fs::path conversations = fs::path("data") / kIdentifier / "conversations";
  const fs::path token = fs::path("config") / kIdentifier / kTokenFileName;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.signal) + " on the records of step " + row.stored);
    for (const char* made :
         {"data", "config", "before", "ended", "ended-ms", "prompt-ms", "program-log"})
      fs::remove_all(dir_ / made);
    ASSERT_EQ(run(locked_vault("child " + std::string(row.stored) +
                               "; mkdir -p \"$VANTRELO_CHILD_DIR/config\" "
                               "\"$VANTRELO_CHILD_DIR/before\"; "
                               "cp -a \"$VANTRELO_CHILD_DIR/data\" \"$VANTRELO_CHILD_DIR/config\" "
                               "\"$VANTRELO_CHILD_DIR/before/\"") +
                  "child " + row.signal),
              0)
        << file("stderr");
    EXPECT_EQ(file("ended"), "exit " + std::to_string(row.status))
        << file("ended-ms") << " ms after the signal; the prompt came " << file("prompt-ms")
        << " ms after the start\n"
        << file("program-log");
    std::cout << row.signal << ": " << file("ended") << ", " << file("ended-ms")
              << " ms after the signal; the prompt came " << file("prompt-ms")
              << " ms after the start\n";
    const std::map<std::string, std::string> stored =
        testing::files_under(dir_ / "before" / conversations);
    EXPECT_EQ(stored.count("index.json"), 1u) << "the store was not made";
    EXPECT_EQ(differences(stored, testing::files_under(dir_ / conversations)), "");
    EXPECT_EQ(file((fs::path("before") / token).string()), file(token.string()));
  }
}

TEST_F(KeyringScenario, ItemsOfAnotherLength) {
  struct Case {
    const char* name;
    const char* seeds;         // shell commands seeding the keyring
    const char* expected_key;  // hex, or nullptr for "a fresh 32-byte key"
    const char* items_after;
  };
  const std::string k32 = "0123456789abcdef0123456789ABCDEF";
  const Case cases[] = {
      // Distinct extra attributes keep both items; the search by the two attributes finds both.
      {"16-byte item skipped for a 32-byte one",
       "seed sixteen-byte-key seed a; seed 0123456789abcdef0123456789ABCDEF seed b", "hex32", "2"},
      {"32-byte item found after a 16-byte one",
       "seed 0123456789abcdef0123456789ABCDEF seed b; seed sixteen-byte-key seed a", "hex32", "2"},
      {"a lone 16-byte item is replaced by a new key", "seed sixteen-byte-key", nullptr, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run(std::string(c.seeds) + "; child key1; child key2; count after"), 0)
        << file("stderr");
    if (c.expected_key) {
      EXPECT_EQ(file("key1"), hex_lower(k32));
    } else {
      EXPECT_EQ(file("key1").size(), 64u);
      EXPECT_NE(file("key1"), hex_lower("sixteen-byte-key"));
    }
    EXPECT_EQ(file("key2"), file("key1"));
    EXPECT_EQ(count("after"), c.items_after);
  }
}

TEST_F(KeyringScenario, AnItemThatCannotBeReadGivesNoKeyAndCreatesNothing) {
  // The key's item sits in a locked collection whose unlock prompt cannot be shown (no
  // display), while "default" points at the unlocked in-memory collection, where a new key
  // could be created: it must not be, or records sealed under the old key are lost.
  testing::write_file(dir_ / "text", "kept plain");
  ASSERT_EQ(run("seed 0123456789abcdef0123456789ABCDEF; "
                "S='gdbus call --session --dest org.freedesktop.secrets --object-path "
                "/org/freedesktop/secrets --method org.freedesktop.Secret.Service'; "
                "$S.SetAlias default \"objectpath '/org/freedesktop/secrets/collection/session'\" "
                ">/dev/null; "
                "$S.Lock \"[objectpath '/org/freedesktop/secrets/collection/login']\" >/dev/null; "
                "child key1; child seal; count after"),
            0)
      << file("stderr");
  EXPECT_EQ(file("key1"), "none");
  EXPECT_EQ(file("envelope"), R"({"data":"kept plain","enc":false,"v":1})");
  EXPECT_EQ(count("after"), "1");
}

TEST_F(KeyringScenario, NoBusAtAllGivesPlainEnvelopes) {
  testing::write_file(dir_ / "text", "no keyring here");
  ASSERT_EQ(run("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus child seal; "
                "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus child open; count after"),
            0)
      << file("stderr");
  EXPECT_EQ(file("envelope"), R"({"data":"no keyring here","enc":false,"v":1})");
  EXPECT_EQ(file("opened"), "ok:no keyring here");
  EXPECT_EQ(count("after"), "0");
  // One warning line per process, without the text.
  std::string err = file("stderr");
  EXPECT_NE(err.find("[secret] "), std::string::npos);
  EXPECT_EQ(err.find("no keyring here"), std::string::npos);
}

}  // namespace
}  // namespace vantrelo
