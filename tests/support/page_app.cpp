#include "support/page_app.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/lifecycle.hpp"
#include "bridge/bridge_script.hpp"
#include "context/app_context.hpp"
#include "main/app.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "windows/windows.hpp"

namespace vantrelo::testing {
namespace {

using namespace std::chrono_literals;

// Runs after the bridge in every page: keeps what the page reports as going wrong.
constexpr std::string_view kRecorderScript = R"JS(
(function () {
  'use strict';
  if (window.__vantreloTestProbe) return;
  const probe = { errors: [], warnings: [] };
  Object.defineProperty(window, '__vantreloTestProbe', { value: probe });
  const text = (v) => {
    if (typeof v === 'string') return v;
    if (v && typeof v.message === 'string') return (v.name || 'Error') + ': ' + v.message;
    try { return JSON.stringify(v); } catch (e) { return String(v); }
  };
  for (const [level, list] of [['error', probe.errors], ['warn', probe.warnings]]) {
    const original = console[level];
    console[level] = function (...args) {
      list.push(args.map(text).join(' '));
      return original.apply(this, args);
    };
  }
  window.addEventListener('error', (e) => {
    const t = e.target;
    if (t && t !== window) {
      probe.errors.push('failed to load: ' + (t.currentSrc || t.src || t.href || t.tagName));
    } else {
      probe.errors.push('uncaught: ' + e.message + ' (' + e.filename + ':' + e.lineno + ')');
    }
  }, true);
  window.addEventListener('unhandledrejection', (e) => {
    probe.errors.push('unhandled rejection: ' + text(e.reason));
  });
  document.addEventListener('securitypolicyviolation', (e) => {
    probe.errors.push('refused by the policy: ' + e.violatedDirective + ' ' + e.blockedURI);
  });
})();
)JS";

struct Records {
  std::mutex lock;
  std::vector<std::string> missing_assets;
  std::vector<std::string> opened;
  std::vector<Json> calls;
};

Records& records() {
  static auto* r = new Records;  // reached from worker threads until exit
  return *r;
}

void record_opened(std::string_view url) {
  std::lock_guard g(records().lock);
  records().opened.emplace_back(url);
}

std::string program_name() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "tests" : exe.filename().string();
}

// One element of a D-Bus name: letters, digits and "_", not starting with a digit.
std::string bus_element(std::string_view s) {
  std::string out;
  for (char c : s) out += g_ascii_isalnum(c) ? c : '_';
  if (out.empty() || g_ascii_isdigit(out[0])) out.insert(0, "_");
  return out;
}

std::string js(std::string_view s) { return dump_compact(Json(std::string(s))); }

std::string page_of(std::string_view label) {
  if (label == "setup") return shell::page_url(kSetupPage);
  if (label == "overlay") return shell::page_url(kOverlayPage);
  return {};
}

std::vector<std::string> strings_of(const Json& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& s : v) out.push_back(s.is_string() ? s.get<std::string>() : dump_compact(s));
  return out;
}

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "[page_app] %s\n", why.c_str());
  std::fflush(stderr);
  std::abort();
}

// The program never ends through static destructors: its pool threads, timers and web views
// still run then, and tore down statics under them (a crash at exit after every test passed).
// Once the tests are over the fixture ends the process as the program does: the last window
// moves written, the temp dir removed, then _exit.
class EndLikeTheProgram : public ::testing::EmptyTestEventListener {
 public:
  explicit EndLikeTheProgram(std::filesystem::path home) : home_(std::move(home)) {}
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    if (auto state = app_state_handle()) flush_window_bounds(*state);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
    shell::exit_now(unit.Passed() ? 0 : 1);
  }

 private:
  std::filesystem::path home_;
};

// Real keys and pointer drags need the focus and the pointer to stay where the test put them,
// but other test programs of the session show windows on its display at any time: each page
// program gets an X server of its own. It is told to end when this process ends (after GTK's
// last use of it at exit), so nothing kills it early and nothing leaves it behind.
// DISPLAY as the program inherited it, before any test changed it.
const std::string kInheritedDisplay = [] {
  const char* d = std::getenv("DISPLAY");
  return std::string(d ? d : "");
}();

void use_own_display() {
  const char* argv[] = {"Xvfb",        "-displayfd", "1",   "-screen", "0",
                        "1280x800x24", "-nolisten",  "tcp", nullptr};
  GPid pid = 0;
  gint out = -1;
  GError* err = nullptr;
  // Not reaped by GLib: that would start it from a short-lived intermediate process, whose end
  // would already be the parent's death.
  const bool started = g_spawn_async_with_pipes(
      nullptr, const_cast<gchar**>(argv), nullptr,
      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL),
      [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, &pid, nullptr, &out, nullptr,
      &err);
  if (!started) {
    std::string why = err ? err->message : "cannot run Xvfb";
    if (err) g_error_free(err);
    give_up("no X server of our own: " + why);
  }
  std::string number;
  char c;
  while (read(out, &c, 1) == 1 && c != '\n') number += c;
  close(out);
  if (number.empty()) give_up("Xvfb did not start");
  setenv("DISPLAY", (":" + number).c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
}

}  // namespace

PageApp& PageApp::get() { return get_after({}); }

PageApp& PageApp::get_after(const EarlierRun& earlier_run) {
  static PageApp* app = new PageApp(earlier_run);  // like the program's own state, never destroyed
  return *app;
}

PageApp::PageApp(const EarlierRun& earlier_run) {
  static TempDir home;  // removed at exit
  home_ = home.path();
  identifier_ = "app.vantrelo.test." + bus_element(program_name());
  backend_ = std::make_unique<FakeBackend>();
  // Before GTK or GLib read them: GLib keeps the first answer.
  setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  setenv("VANTRELO_SERVER_URL", backend_->base_url().c_str(), 1);
  // A test that chose its display (an X server with a known picture, a Wayland session)
  // keeps it.
  const char* display = std::getenv("DISPLAY");
  if (!std::getenv("WAYLAND_DISPLAY") && display && kInheritedDisplay == display) use_own_display();
  if (!shell::init()) give_up("no display");
  auto config_dir = resolve_config_dir(identifier_);
  if (!config_dir || config_dir->parent_path() != home_ / "config")
    give_up("the configuration directory was read before the fixture started");
  if (earlier_run) {
    auto data_dir = resolve_data_dir(identifier_);
    if (!data_dir) give_up("no data directory: " + data_dir.error());
    g_mkdir_with_parents(config_dir->c_str(), 0700);
    g_mkdir_with_parents(data_dir->c_str(), 0700);
    earlier_run(*config_dir, *data_dir);
  }

  shell::set_command_handler([](shell::Invocation& call) {
    if (call.command == "ipc") {
      std::lock_guard g(records().lock);
      records().calls.push_back({{"label", call.label},
                                 {"channel", json_string_or_empty(call.message, "channel")},
                                 {"args", json_member_or_null(call.message, "args")}});
    }
    return handle_invoke(call);
  });
  shell::set_link_opener([](const std::string& url) { record_opened(url); });
  shell::set_permission_handler(on_permission_request);

  static AppContext context = build_app_context(asset_table());
  context.identifier = identifier_;
  shell::set_asset_lookup([](std::string_view path) -> std::optional<shell::Asset> {
    auto asset = context.asset(path);
    if (!asset) {
      std::lock_guard g(records().lock);
      records().missing_assets.emplace_back(path);
      return std::nullopt;
    }
    return shell::Asset{asset->body, std::string(asset->content_type),
                        std::string(asset->content_security_policy)};
  });
  shell::set_init_script(initialization_script() + std::string(kRecorderScript));
  shell::set_shell_command_filter([](std::string_view label, std::string_view command) {
    return context.allows(label, command);
  });

  auto role =
      shell::claim_single_instance(identifier_, {program_name()},
                                   std::filesystem::current_path().string(), {}, take_later_launch);
  if (role == shell::InstanceRole::Secondary) give_up("another process runs as " + identifier_);

  setup_app(identifier_, false);
  ::testing::UnitTest::GetInstance()->listeners().Append(new EndLikeTheProgram(home_));
  state().open_url = [](std::string_view url) { record_opened(url); };
}

AppState& PageApp::state() { return *app_state_handle(); }

std::filesystem::path PageApp::output_dir() { return testing::test_output_dir(); }

void PageApp::pump(std::chrono::milliseconds span) {
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(5000);
  }
}

bool PageApp::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    pump(20ms);
  }
  return true;
}

bool PageApp::wait_loaded(std::string_view label, std::chrono::milliseconds timeout) {
  const std::string url = page_of(label);
  if (url.empty()) {
    ADD_FAILURE() << "no page is known for the window " << label;
    return false;
  }
  return pump_until(
      [&] {
        auto r = shell::run_page_script(
            label, "return [location.href, document.readyState, !!window.__vantreloTestProbe];");
        return r.ok() && *r == Json::array({url, "complete", true});
      },
      timeout);
}

Result<Json> PageApp::try_run(std::string_view label, std::string_view script) {
  return shell::run_page_script(label, script);
}

Json PageApp::run(std::string_view label, std::string_view script) {
  auto r = try_run(label, script);
  if (!r) {
    ADD_FAILURE() << label << ": " << r.error() << "\n" << script;
    return Json();
  }
  return *r;
}

bool PageApp::wait_for(std::string_view label, std::string_view expression,
                       std::chrono::milliseconds timeout) {
  const std::string script = "return !!(" + std::string(expression) + ");";
  return pump_until(
      [&] {
        auto r = try_run(label, script);
        return r.ok() && *r == true;
      },
      timeout);
}

bool PageApp::click(std::string_view label, std::string_view selector) {
  Json done = run(label, "const el = document.querySelector(" + js(selector) +
                             ");"
                             "if (!el) return false;"
                             "const r = el.getBoundingClientRect();"
                             "const o = {bubbles: true, cancelable: true, composed: true,"
                             "  view: window, button: 0, detail: 1,"
                             "  clientX: r.left + r.width / 2, clientY: r.top + r.height / 2};"
                             "const fire = (C, type, buttons) =>"
                             "  el.dispatchEvent(new C(type, Object.assign({buttons}, o)));"
                             "if (window.PointerEvent) fire(PointerEvent, 'pointerdown', 1);"
                             "if (fire(MouseEvent, 'mousedown', 1) && el.focus) el.focus();"
                             "if (window.PointerEvent) fire(PointerEvent, 'pointerup', 0);"
                             "fire(MouseEvent, 'mouseup', 0);"
                             "fire(MouseEvent, 'click', 0);"
                             "return true;");
  EXPECT_EQ(done, true) << "nothing to click: " << selector;
  return done == true;
}

bool PageApp::type(std::string_view label, std::string_view selector, std::string_view text) {
  Json done = run(label, "const el = document.querySelector(" + js(selector) +
                             ");"
                             "if (!el) return false;"
                             "el.focus(); el.value = " +
                             js(text) +
                             ";"
                             "el.dispatchEvent(new Event('input', {bubbles: true}));"
                             "el.dispatchEvent(new Event('change', {bubbles: true}));"
                             "return true;");
  EXPECT_EQ(done, true) << "nothing to type into: " << selector;
  return done == true;
}

Json PageApp::key(std::string_view label, std::string_view selector, std::string_view key) {
  std::string find = selector.empty() ? "document.activeElement || document.body"
                                      : "document.querySelector(" + js(selector) + ")";
  Json r = run(label, "const el = " + find +
                          ";"
                          "if (!el) return null;"
                          "const o = {key: " +
                          js(key) +
                          ", bubbles: true, cancelable: true, composed: true};"
                          "const ok = el.dispatchEvent(new KeyboardEvent('keydown', o));"
                          "el.dispatchEvent(new KeyboardEvent('keyup', o));"
                          "return ok;");
  EXPECT_TRUE(r.is_boolean()) << "no element for a key: " << selector;
  return r;
}

bool PageApp::xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::string program = "xdotool";
  std::vector<char*> argv = {program.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The loop keeps running meanwhile: what the input starts in this process (a window drag)
  // must see the events as they come.
  struct Wait {
    bool done = false;
    int status = 0;
  };
  auto wait = std::make_shared<Wait>();
  GPid pid = 0;
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                     &pid, &err)) {
    ADD_FAILURE() << "xdotool: " << (err ? err->message : "cannot run");
    if (err) g_error_free(err);
    return false;
  }
  g_child_watch_add(
      pid,
      [](GPid child, gint status, gpointer data) {
        auto* w = static_cast<std::shared_ptr<Wait>*>(data);
        (*w)->status = status;
        (*w)->done = true;
        g_spawn_close_pid(child);
        delete w;
      },
      new std::shared_ptr<Wait>(wait));
  bool ended = pump_until([&] { return wait->done; });
  bool ok = ended && g_spawn_check_wait_status(wait->status, nullptr);
  EXPECT_TRUE(ok) << "xdotool failed: " << dump_compact(Json(args));
  return ok;
}

std::optional<std::pair<int, int>> PageApp::screen_point(std::string_view label,
                                                         std::string_view selector) {
  Json c = run(label, "const el = document.querySelector(" + js(selector) +
                          ");"
                          "if (!el) return null;"
                          "el.scrollIntoView({block: 'nearest', inline: 'nearest'});"
                          "const r = el.getBoundingClientRect();"
                          "return [r.left + r.width / 2, r.top + r.height / 2];");
  auto origin = shell::view_screen_origin(label);
  auto scale = shell::window_scale_factor(label);
  if (!c.is_array() || !origin || !scale) return std::nullopt;
  return std::pair<int, int>{static_cast<int>(origin->x + c[0].get<double>() * *scale),
                             static_cast<int>(origin->y + c[1].get<double>() * *scale)};
}

namespace {

// Counts the page's keydowns (and remembers the last mousedown's target) from now on.
constexpr std::string_view kInputProbe =
    "const p = window.__vantreloInputProbe || (window.__vantreloInputProbe = {});"
    "if (p.down) removeEventListener('mousedown', p.down, true);"
    "if (p.key) removeEventListener('keydown', p.key, true);"
    "p.keys = 0; p.target = null;"
    "p.down = (e) => { p.target = e.target; };"
    "p.key = () => { p.keys += 1; };"
    "addEventListener('mousedown', p.down, true);"
    "addEventListener('keydown', p.key, true);";

}  // namespace

bool PageApp::xclick(std::string_view label, std::string_view selector) {
  const std::string hit = "window.__vantreloInputProbe.target !== null";
  const std::string inside = "const el = document.querySelector(" + js(selector) +
                             ");"
                             "return !!el && el.contains(window.__vantreloInputProbe.target);";
  // Tries again until the test's deadline: on a busy machine a try's focus or press may come
  // late or go to another program's window.
  for (int attempt = 0; attempt == 0 || test_time_left() > 0ms; ++attempt) {
    // Other programs of the session may show windows over ours: raise it before each try.
    shell::focus_window(label);
    wait_for(label, "document.hasFocus()", 3s);
    // On a loaded machine the press of the try before may reach the page only now: clicking
    // again would undo what it did (a menu opened, then closed at once).
    if (attempt > 0 && run(label, "return " + hit + ";") == true && run(label, inside) == true)
      return true;
    run(label, std::string(kInputProbe) + "return null;");
    auto at = screen_point(label, selector);
    if (!at) {
      ADD_FAILURE() << "nothing to click: " << selector;
      return false;
    }
    // No --sync: it waits forever when the pointer is already there. The server keeps the
    // order of the move and the click anyway.
    if (!xdotool(
            {"mousemove", std::to_string(at->first), std::to_string(at->second), "click", "1"}))
      return false;
    // Long enough that a press still on its way on a busy machine is not followed by a second
    // one (two clicks would open a menu and close it again).
    if (wait_for(label, hit, 30s) && run(label, inside) == true) return true;
  }
  ADD_FAILURE() << "the click on " << selector << " did not reach the page";
  return false;
}

bool PageApp::xkeys_once(std::string_view label, const std::vector<std::string>& args,
                         std::size_t keys) {
  // Other programs of the session may take the keyboard focus at any time: focus the window
  // before each try, and try again when the page saw no key.
  for (int attempt = 0; attempt == 0 || test_time_left() > 0ms; ++attempt) {
    shell::focus_window(label);
    if (!wait_for(label, "document.hasFocus()", 5s)) continue;
    run(label, std::string(kInputProbe) + "return null;");
    if (!xdotool(args)) return false;
    if (wait_for(label, "window.__vantreloInputProbe.keys > 0", 30s)) {
      // Once the first has come, the rest of one run of xdotool follows it.
      if (keys > 1 &&
          !wait_for(label, "window.__vantreloInputProbe.keys >= " + std::to_string(keys)))
        return false;
      pump(30ms);
      return true;
    }
  }
  return false;
}

bool PageApp::xkey(std::string_view label, std::string_view keys) {
  bool arrived = xkeys_once(label, {"key", std::string(keys)});
  EXPECT_TRUE(arrived) << "the keys " << keys << " did not reach the page";
  return arrived;
}

bool PageApp::xkeys_at_once(std::string_view label, const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"key", "--delay", "0"};
  args.insert(args.end(), keys.begin(), keys.end());
  bool arrived = xkeys_once(label, args, keys.size());
  EXPECT_TRUE(arrived) << "the keys " << dump_compact(Json(keys)) << " did not reach the page";
  return arrived;
}

bool PageApp::xtype(std::string_view label, std::string_view text) {
  // One character at a time, so a character that went to another window is sent again.
  const std::string whole(text);
  for (const char* p = whole.c_str(); *p; p = g_utf8_next_char(p)) {
    std::string ch(p, g_utf8_next_char(p) - p);
    if (!xkeys_once(label, {"type", ch})) {
      ADD_FAILURE() << "the text " << text << " did not reach the page at " << ch;
      return false;
    }
  }
  return true;
}

bool PageApp::xdrag(std::string_view label, std::string_view selector, int dx, int dy) {
  shell::focus_window(label);
  wait_for(label, "document.hasFocus()", 3s);
  auto at = screen_point(label, selector);
  if (!at) {
    ADD_FAILURE() << "nothing to drag: " << selector;
    return false;
  }
  auto [x, y] = *at;
  std::vector<std::string> args = {"mousemove", std::to_string(x), std::to_string(y), "mousedown",
                                   "1"};
  // In steps, as a hand moves, so the drag sees motion before the release.
  args.insert(args.end(), {"sleep", "0.3"});
  for (int i = 1; i <= 4; ++i) {
    args.insert(args.end(), {"sleep", "0.05", "mousemove", std::to_string(x + dx * i / 4),
                             std::to_string(y + dy * i / 4)});
  }
  args.insert(args.end(), {"sleep", "0.05", "mouseup", "1"});
  bool ok = xdotool(args);
  pump(200ms);
  return ok;
}

std::filesystem::path PageApp::snapshot(std::string_view label, std::string_view name) {
  // Let fonts and the last changes reach the screen first.
  (void)try_run(label,
                "await document.fonts.ready;"
                "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                "return null;");
  auto png = shell::snapshot_png(label);
  if (!png) {
    ADD_FAILURE() << "no snapshot of " << label << ": " << png.error();
    return {};
  }
  auto path = output_dir() / (std::string(name) + ".png");
  write_file(path, *png);
  return path;
}

std::vector<std::string> PageApp::console_errors(std::string_view label) {
  return strings_of(run(label, "return window.__vantreloTestProbe.errors.slice();"));
}

std::vector<std::string> PageApp::console_warnings(std::string_view label) {
  return strings_of(run(label, "return window.__vantreloTestProbe.warnings.slice();"));
}

void PageApp::clear_console(std::string_view label) {
  run(label,
      "window.__vantreloTestProbe.errors.length = 0;"
      "window.__vantreloTestProbe.warnings.length = 0; return null;");
}

std::vector<std::string> PageApp::failed_assets() {
  std::lock_guard g(records().lock);
  return records().missing_assets;
}

std::vector<std::string> PageApp::opened_urls() {
  std::lock_guard g(records().lock);
  return records().opened;
}

std::vector<Json> PageApp::calls(std::string_view channel) {
  std::lock_guard g(records().lock);
  std::vector<Json> out;
  for (const auto& c : records().calls)
    if (channel.empty() || c["channel"] == channel) out.push_back(c);
  return out;
}

Json PageApp::start_session(const Json& choices) {
  Json reply = run("setup", "return await Vantrelo.start(" + dump_compact(choices) + ");");
  EXPECT_TRUE(wait_loaded("overlay")) << "the overlay did not load";
  // The session's conversation reaches the page in a pushed event that may be handled after the
  // page's boot has shown the active (same) conversation. Wait until the page has fetched it,
  // so a test's next step (a New chat removes an empty conversation) cannot race that load.
  if (const Json* id = json_member(reply, "conversationId"); id && id->is_string()) {
    EXPECT_TRUE(pump_until([&] {
      for (const Json& call : calls("vantrelo:conversation:get")) {
        const Json args = json_member_or_null(call, "args");
        if (json_string_or_empty(call, "label") == "overlay" && args.is_array() && !args.empty() &&
            json_string_or_empty(args[0], "id") == id->get<std::string>())
          return true;
      }
      return false;
    })) << "the overlay did not load the session's conversation";
    EXPECT_TRUE(wait_for("overlay", "conversationId === " + dump_compact(*id)));
    pump(std::chrono::milliseconds(300));  // the fetched conversation applied
  }
  return reply;
}

}  // namespace vantrelo::testing
