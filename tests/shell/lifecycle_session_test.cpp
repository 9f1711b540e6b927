// The program as a process: one instance per session over D-Bus, and the ways it ends.
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "convo/files.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;

std::string binary_dir() {
  const char* dir = std::getenv("VANTRELO_BINARY_DIR");
  return dir ? dir : ".";
}

struct Ran {
  int status = -1;
  std::string out;
};

Ran run(const std::string& command) {
  Ran r;
  gchar* out = nullptr;
  gint status = 0;
  GError* err = nullptr;
  if (!g_spawn_command_line_sync(command.c_str(), &out, nullptr, &status, &err)) {
    ADD_FAILURE() << command << ": " << err->message;
    g_error_free(err);
    return r;
  }
  r.out = out ? out : "";
  g_free(out);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

bool wait_for(const std::function<bool()>& done) {
  return vantrelo::testing::wait_until(done, 100ms);
}

constexpr char kName[] = "app.vantrelo.desktop.SingleInstance";
constexpr char kPath[] = "/app/vantrelo/desktop/SingleInstance";

bool name_owned() {
  return run(std::string("gdbus call --session --dest org.freedesktop.DBus --object-path "
                         "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner ") +
             kName)
             .out.find("true") != std::string::npos;
}

std::string windows_of(GPid pid) {
  // --all: xdotool joins its criteria with "or" by default, which would count windows that
  // other test programs in the same session show.
  return run("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
             " --name '^Vantrelo$'")
      .out;
}

TEST(Lifecycle, SecondLaunchHandsOverAndExitsZero) {
  vantrelo::testing::TempDir home;
  std::string env = "env XDG_CONFIG_HOME=" + (home / "config").string() +
                    " XDG_DATA_HOME=" + (home / "data").string() + " ";
  std::string app = binary_dir() + "/vantrelo";
  ASSERT_FALSE(name_owned()) << "another instance runs in this session";

  gchar* argv[] = {const_cast<gchar*>(app.c_str()), const_cast<gchar*>("--hidden"), nullptr};
  std::vector<std::string> env_list = {"XDG_CONFIG_HOME=" + (home / "config").string(),
                                       "XDG_DATA_HOME=" + (home / "data").string()};
  gchar** child_env = g_get_environ();
  for (const auto& e : env_list) {
    auto eq = e.find('=');
    child_env =
        g_environ_setenv(child_env, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
  }
  GPid first = 0;
  GError* err = nullptr;
  ASSERT_TRUE(g_spawn_async(nullptr, argv, child_env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                            &first, &err));
  g_strfreev(child_env);
  ASSERT_TRUE(wait_for(name_owned));
  // The service answers at the agreed path and interface.
  Ran introspect =
      run(std::string("gdbus introspect --session --dest ") + kName + " --object-path " + kPath);
  EXPECT_NE(introspect.out.find("interface org.SingleInstance.DBus"), std::string::npos)
      << introspect.out;
  EXPECT_NE(introspect.out.find("ExecuteCallback(in  as argv,"), std::string::npos);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(windows_of(first), "") << "--hidden opened a window";

  Ran second = run(env + app + " --hidden");
  EXPECT_EQ(second.status, 0);
  EXPECT_TRUE(wait_for([&] { return !windows_of(first).empty(); }))
      << "the first instance did not open its setup window";

  kill(first, SIGTERM);
  int status = 0;
  waitpid(first, &status, 0);
  g_spawn_close_pid(first);
}

// Asked straight on the session bus: polled closely, so that a launch can follow the first
// instance's claim of its name at once.
bool name_owned_now() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Starts the program with `args` and its directories under `home`. `env_changes`: "NAME=value"
// sets a variable of its environment, a bare "NAME" removes one.
GPid spawn_program(const std::vector<std::string>& args, const std::string& home,
                   const std::vector<std::string>& env_changes = {}) {
  std::string app = binary_dir() + "/vantrelo";
  std::vector<gchar*> argv{const_cast<gchar*>(app.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  gchar** env = g_get_environ();
  env = g_environ_setenv(env, "XDG_CONFIG_HOME", (home + "/config").c_str(), TRUE);
  env = g_environ_setenv(env, "XDG_DATA_HOME", (home + "/data").c_str(), TRUE);
  for (const auto& change : env_changes) {
    const auto eq = change.find('=');
    env = eq == std::string::npos ? g_environ_unsetenv(env, change.c_str())
                                  : g_environ_setenv(env, change.substr(0, eq).c_str(),
                                                     change.substr(eq + 1).c_str(), TRUE);
  }
  GPid pid = 0;
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                     &err)) {
    ADD_FAILURE() << app << ": " << err->message;
    g_error_free(err);
  }
  g_strfreev(env);
  return pid;
}

// The exit status of a child, waited for under the shared deadline (-1: still running then).
int exit_status_of(GPid pid) {
  int status = 0;
  bool ended = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) return -1;
  g_spawn_close_pid(pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Ends an instance as a desktop session does (SIGTERM) and waits until its name is free again.
void end_instance(GPid pid) {
  ASSERT_GT(pid, 0) << "no instance was started";  // kill(0, ...) would end the test's group
  kill(pid, SIGTERM);
  EXPECT_EQ(exit_status_of(pid), 128 + SIGTERM);
  ASSERT_TRUE(wait_for([] { return !name_owned(); }));
}

// A later launch that comes while the first instance's start-up is still under way is shown
// once that start-up ends. The first instance is stopped the moment it owns its name, as a busy
// machine may stop it, for longer than a launch used to wait for its answer; another launch
// follows a first start at once, unstopped.
TEST(Lifecycle, ALaunchDuringTheFirstOnesStartUpIsNotLost) {
  ASSERT_FALSE(name_owned()) << "another instance runs in this session";
  for (bool held : {true, false, false}) {
    SCOPED_TRACE(held ? "start-up held back" : "launched at once");
    vantrelo::testing::TempDir home;
    GPid first = spawn_program({"--hidden"}, home.path().string());
    ASSERT_TRUE(vantrelo::testing::wait_until(name_owned_now, 5ms));
    if (held) kill(first, SIGSTOP);
    // An argument of another case is no --hidden, and the running one ignores it anyway.
    GPid second = spawn_program({"--Hidden"}, home.path().string());
    if (held) {
      std::this_thread::sleep_for(15s);
      kill(first, SIGCONT);
    }
    EXPECT_EQ(exit_status_of(second), 0);
    EXPECT_TRUE(wait_for([&] { return !windows_of(first).empty(); }))
        << "the first instance did not open its setup window";
    ASSERT_NO_FATAL_FAILURE(end_instance(first));
  }
}

// Only "--hidden" itself hides: a first start with an argument that only looks like it opens the
// setup window, as a start without it does.
TEST(Lifecycle, OnlyTheExactHiddenArgumentHides) {
  ASSERT_FALSE(name_owned()) << "another instance runs in this session";
  vantrelo::testing::TempDir home;
  GPid first = spawn_program({"--HIDDEN", "--hidden=1"}, home.path().string());
  EXPECT_TRUE(wait_for([&] { return !windows_of(first).empty(); }))
      << "a start with --HIDDEN --hidden=1 opened no setup window";
  ASSERT_NO_FATAL_FAILURE(end_instance(first));
}

// Another program hands over arguments and directory alone, as `gdbus call` makes the call:
// the running copy shows its window, and a token another caller handed before is not used for
// it. A launch from a desktop's launcher carries its activation token (on X11 the startup id,
// with the time of the click that started it): the running copy presents the window it brings
// back with it, so the window manager lets it come forward.
TEST(Lifecycle, SecondLaunchHandsOverItsActivationToken) {
  vantrelo::testing::TempDir home;
  std::string app = binary_dir() + "/vantrelo";
  ASSERT_FALSE(name_owned()) << "another instance runs in this session";
  GPid first = spawn_program({"--hidden"}, home.path().string(),
                             {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"});
  ASSERT_NE(first, 0);
  ASSERT_TRUE(wait_for(name_owned));
  auto startup_id = [](const std::string& window) {
    return run("xprop -id " + window + " _NET_STARTUP_ID").out;
  };

  const std::string gdbus_call = std::string("gdbus call --session --dest ") + kName +
                                 " --object-path " + kPath + " --method ";
  const std::string foreign = "other-caller_TIME99";
  Ran handed = run(gdbus_call + "app.vantrelo.desktop.Activation.HandActivationToken " +
                   "\"{'activation-token': <'" + foreign + "'>}\"");
  EXPECT_EQ(handed.status, 0) << handed.out;
  Ran call = run(gdbus_call + "org.SingleInstance.DBus.ExecuteCallback \"['vantrelo']\" \"'/'\"");
  EXPECT_EQ(call.status, 0) << call.out;
  std::string window;
  ASSERT_TRUE(wait_for([&] { return !(window = windows_of(first)).empty(); }))
      << "the first instance did not open its setup window";
  window = window.substr(0, window.find('\n'));
  EXPECT_EQ(startup_id(window).find(foreign), std::string::npos)
      << "another caller's token was used";

  // The toolkit takes the id off the window again at the window's next present (the raise that
  // follows a moment later), so every value it takes is watched rather than looked at now and then.
  const std::string changes = (home / "startup-id-changes").string();
  GPid watch = 0;
  {
    const std::string show = "exec xprop -spy -id \"$0\" _NET_STARTUP_ID > \"$1\"";
    gchar* argv[] = {const_cast<gchar*>("sh"), const_cast<gchar*>("-c"),
                     const_cast<gchar*>(show.c_str()), const_cast<gchar*>(window.c_str()),
                     const_cast<gchar*>(changes.c_str()), nullptr};
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr,
                              GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                              nullptr, &watch, nullptr));
  }
  // xprop says the value it finds first.
  ASSERT_TRUE(wait_for([&] { return !vantrelo::testing::read_file(changes).empty(); }));
  const std::string token = "launcher-42_TIME4242";
  Ran second = run("env -u XDG_ACTIVATION_TOKEN XDG_CONFIG_HOME=" + (home / "config").string() +
                   " XDG_DATA_HOME=" + (home / "data").string() + " DESKTOP_STARTUP_ID=" + token +
                   " " + app);
  EXPECT_EQ(second.status, 0);
  EXPECT_TRUE(wait_for([&] {
    return vantrelo::testing::read_file(changes).find('"' + token + '"') != std::string::npos;
  })) << vantrelo::testing::read_file(changes);
  kill(watch, SIGTERM);
  waitpid(watch, nullptr, 0);
  g_spawn_close_pid(watch);

  ASSERT_NO_FATAL_FAILURE(end_instance(first));
}

// A running copy of an earlier version takes the arguments and directory alone, or with the
// launch's token as platform data, and knows no other call: a later launch still reaches it,
// with its token where that copy takes one.
TEST(Lifecycle, SecondLaunchReachesAnEarlierVersionsCopy) {
  ASSERT_FALSE(name_owned()) << "another instance runs in this session";
  struct Received {
    std::vector<std::string> argv;
    std::string token;
    bool called = false;
  };
  const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* r = static_cast<Received*>(data);
        GVariantIter* iter = nullptr;
        const gchar* cwd = nullptr;
        g_variant_get_child(parameters, 0, "as", &iter);
        const gchar* arg = nullptr;
        while (g_variant_iter_next(iter, "&s", &arg)) r->argv.emplace_back(arg);
        g_variant_iter_free(iter);
        g_variant_get_child(parameters, 1, "&s", &cwd);
        if (g_variant_n_children(parameters) == 3) {
          GVariant* platform_data = g_variant_get_child_value(parameters, 2);
          const gchar* token = nullptr;
          if (g_variant_lookup(platform_data, "activation-token", "&s", &token)) r->token = token;
          g_variant_unref(platform_data);
        }
        r->called = true;
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      nullptr,
      nullptr,
      {nullptr}};
  // The calls come on this thread's loop.
  auto turning = [](const std::function<bool()>& done) {
    return vantrelo::testing::wait_until(
        [&] {
          while (g_main_context_iteration(nullptr, FALSE)) {
          }
          return done();
        },
        50ms);
  };
  const std::string token = "launcher-7_TIME77";
  for (const char* platform_data :
       {"", "<arg type='a{sv}' name='platform_data' direction='in'/>"}) {
    SCOPED_TRACE(*platform_data ? "with platform data" : "arguments and directory alone");
    const std::string earlier =
        std::string(
            "<node><interface name='org.SingleInstance.DBus'><method "
            "name='ExecuteCallback'><arg type='as' name='argv' direction='in'/>"
            "<arg type='s' name='cwd' direction='in'/>") +
        platform_data + "</method></interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(earlier.c_str(), nullptr);
    ASSERT_TRUE(node);
    Received received;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    guint registration = g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable,
                                                           &received, nullptr, nullptr);
    ASSERT_NE(registration, 0u);
    guint owner = g_bus_own_name_on_connection(bus, kName, G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                               nullptr, nullptr, nullptr);
    ASSERT_TRUE(turning(name_owned));

    vantrelo::testing::TempDir home;
    const std::string app = binary_dir() + "/vantrelo";
    GPid second =
        spawn_program({"--hidden"}, home.path().string(), {"DESKTOP_STARTUP_ID=" + token});
    ASSERT_NE(second, 0);
    EXPECT_TRUE(turning([&] { return received.called; })) << "the hand-over never came";
    EXPECT_EQ(received.argv, (std::vector<std::string>{app, "--hidden"}));
    if (*platform_data) {
      EXPECT_EQ(received.token, token);
    }
    int status = -1;
    EXPECT_TRUE(turning([&] { return waitpid(second, &status, WNOHANG) == second; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    g_spawn_close_pid(second);

    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(bus, registration);
    g_object_unref(bus);
    g_dbus_node_info_unref(node);
    ASSERT_TRUE(turning([] { return !name_owned(); }));
  }
}

// The variables of the engine's page process, NAME=value, read from /proc (empty if none).
std::vector<std::string> page_process_environment(GPid app) {
  std::vector<std::string> env;
  std::string list = run("pgrep -P " + std::to_string(app) + " -x WebKitWebProces").out;
  if (list.empty()) return env;
  gchar* text = nullptr;
  gsize size = 0;
  std::string path = "/proc/" + std::to_string(std::atoi(list.c_str())) + "/environ";
  if (!g_file_get_contents(path.c_str(), &text, &size, nullptr)) return env;
  for (gsize at = 0; at < size;) {
    std::string entry(text + at);
    at += entry.size() + 1;
    env.push_back(entry);
  }
  g_free(text);
  return env;
}

TEST(Lifecycle, ThePageProcessGetsTheEnginesTuningAndTheUsersOwnValuesWin) {
  vantrelo::testing::TempDir home;
  std::string app = binary_dir() + "/vantrelo";
  ASSERT_FALSE(name_owned()) << "another instance runs in this session";
  gchar* argv[] = {const_cast<gchar*>(app.c_str()), nullptr};
  gchar** child_env = g_get_environ();
  child_env = g_environ_setenv(child_env, "XDG_CONFIG_HOME", (home / "config").c_str(), TRUE);
  child_env = g_environ_setenv(child_env, "XDG_DATA_HOME", (home / "data").c_str(), TRUE);
  child_env = g_environ_unsetenv(child_env, "JSC_useDFGJIT");
  child_env = g_environ_unsetenv(child_env, "MALLOC_ARENA_MAX");
  child_env = g_environ_unsetenv(child_env, "Malloc");
  child_env = g_environ_unsetenv(child_env, "WEBKIT_DISABLE_DMABUF_RENDERER");
  child_env = g_environ_setenv(child_env, "WEBKIT_DISABLE_COMPOSITING_MODE", "1", TRUE);
  child_env = g_environ_setenv(child_env, "JSC_numberOfGCMarkers", "3", TRUE);
  GPid pid = 0;
  GError* err = nullptr;
  ASSERT_TRUE(g_spawn_async(nullptr, argv, child_env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                            &pid, &err));
  g_strfreev(child_env);

  std::vector<std::string> env;
  EXPECT_TRUE(wait_for([&] {
    env = page_process_environment(pid);
    return !env.empty();
  })) << "no page process under the program";
  auto has = [&](const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  EXPECT_TRUE(has("JSC_useDFGJIT=false"));
  EXPECT_TRUE(has("MALLOC_ARENA_MAX=2"));
  EXPECT_TRUE(has("Malloc=1"));
  // The session draws without compositing, so the engine's DMABuf renderer is not probed.
  EXPECT_TRUE(has("WEBKIT_DISABLE_DMABUF_RENDERER=1"));
  EXPECT_TRUE(has("JSC_numberOfGCMarkers=3")) << "the user's own value was replaced";

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  g_spawn_close_pid(pid);
  EXPECT_TRUE(wait_for([] { return !name_owned(); }));
}

TEST(Lifecycle, ClosingTheLastWindowKeepsRunningAndQuitEndsWithZero) {
  for (std::string channel : {"vantrelo:quit", "vantrelo:closeWindow"}) {
    Ran child = run(binary_dir() + "/tests/shell/shell_quit_child " + channel);
    EXPECT_EQ(child.status, 0) << channel << "\n" << child.out;
    EXPECT_NE(child.out.find("still running after the last window closed\n"), std::string::npos)
        << child.out;
    EXPECT_NE(child.out.find("exit hooks ran\nloop ended\n"), std::string::npos) << child.out;
    // The answer that was still streaming is stored with its partial text.
    auto at = child.out.find("store ");
    ASSERT_NE(at, std::string::npos) << child.out;
    std::string line = child.out.substr(at + 6, child.out.find('\n', at) - at - 6);
    std::string dir = line.substr(0, line.find(' ')), id = line.substr(line.find(' ') + 1);
    vantrelo::ConversationFiles files{std::filesystem::path(dir)};
    auto conversation = vantrelo::load_conversation(files, id);
    ASSERT_TRUE(conversation) << dir << " " << id;
    EXPECT_EQ((*conversation)["status"], "interrupted");
    EXPECT_EQ((*conversation)["messages"][1]["status"], "interrupted");
    EXPECT_EQ((*conversation)["messages"][1]["content"], "half an answer");
    std::filesystem::remove_all(std::filesystem::path(dir).parent_path().parent_path());
  }
}

}  // namespace
