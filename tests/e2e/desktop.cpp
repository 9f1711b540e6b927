/*
 * Runs the end-to-end tests' side of a session: it starts programs, sends pointer and key input
 * through X11, Wayland or Mutter, and reads windows back through the accessibility tree. Input
 * goes through a Desktop, and a Program is started on one with its own settings folders and a log.
 * Each query of a Program looks the process up by pid among the accessible applications, finds the
 * shown document by title, then walks its subtree, so no accessible object is kept between calls.
 * The waiting methods repeat such a query through eventually, which keeps the thread's main loop
 * running meanwhile. Started processes are ended and reaped in destructors, and the free functions
 * at the end look into processes, saved settings and the services a test needs.
 */
#include "e2e/desktop.hpp"

#include <atspi/atspi.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include "capture/own_xvfb.hpp"
#include "e2e/mutter_remote.hpp"
#include "e2e/wayland_pointer.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"
#include "util/text.hpp"

extern char** environ;

namespace vantrelo::testing {

namespace fs = std::filesystem;

namespace {
// Declared ahead because run_program uses it before its definition further down.
std::vector<std::string> environment_with(const std::vector<std::string>& env_add);
}

// Blocks until the program ends and returns its exit status. A failed start and an end by signal
// both give -1, so a caller that compares with 0 treats them as failures. Standard output and
// error are both appended to out, or dropped when out is empty.
int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env_add,
                const fs::path& out) {
  // envp holds pointers into these strings, so the vector has to stay alive and unchanged until
  // the spawn has returned.
  std::vector<std::string> env_strings = environment_with(env_add);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string sink = out.empty() ? "/dev/null" : out.string();
  posix_spawn_file_actions_addopen(&fa, 1, sink.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added: descriptor 1 must already be the sink when 2 is
  // made a copy of it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so any value but 0 means that no child exists to
  // wait for.
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// `environ` with each "NAME=value" of `env_add` in place of the variable of that name.
std::vector<std::string> environment_with(const std::vector<std::string>& env_add) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool replaced = false;
    // The names are compared with their equals sign: DISPLAY=:5 is replaced by DISPLAY=:99, while
    // a variable DISPLAY_X, whose name only begins alike, stays.
    for (const auto& add : env_add)
      if (kv.substr(0, kv.find('=') + 1) == add.substr(0, add.find('=') + 1)) replaced = true;
    if (!replaced) env.emplace_back(kv);
  }
  // Added once after the loop, so a name that environ did not have gets in as well.
  env.insert(env.end(), env_add.begin(), env_add.end());
  return env;
}

}  // namespace

// Collects what the program printed, standard error included, by way of a temporary file. The exit
// status is dropped: a program that could not start and one that printed nothing both give an
// empty string.
std::string output_of(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env_add) {
  char name[] = "/tmp/vantrelo-e2e-out.XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return {};
  // Only the name is needed, since run_program opens the file again by its path and appends to it.
  close(fd);
  run_program(argv, env_add, name);
  std::string out = read_file(name);
  unlink(name);
  return out;
}

// Asks xwininfo for the window's place on the screen and its size, in pixels. It gives nothing
// when one of the four numbers is missing, as when the window is gone.
std::optional<Box> window_box(const std::string& display, const std::string& id) {
  const std::string info = output_of({"xwininfo", "-id", id}, {"DISPLAY=" + display});
  // Reads the number after the first place the key stands. atoi skips the blanks between and stops
  // at the line's end, so "Width: 1200" gives 1200. The search minds case, which keeps "Width:"
  // from matching "Border width:".
  const auto value = [&](std::string_view key) -> std::optional<int> {
    const std::size_t at = info.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(info.c_str() + at + key.size());
  };
  const auto x = value("Absolute upper-left X:"), y = value("Absolute upper-left Y:"),
             width = value("Width:"), height = value("Height:");
  if (!x || !y || !width || !height) return std::nullopt;
  return Box{*x, *y, *width, *height};
}

// Starts the program and returns at once, with its input and output at /dev/null. A failed start
// throws nothing: pid_ stays 0 and running() says false.
Background::Background(const std::vector<std::string>& argv,
                       const std::vector<std::string>& env_add) {
  std::vector<std::string> env = environment_with(env_add);
  std::vector<char*> envp, args;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = 0;
  posix_spawn_file_actions_destroy(&fa);
}

// Asks with SIGTERM first and looks up to 50 times, 100 ms apart, so the program has about 5
// seconds to clean up before it is killed.
Background::~Background() {
  if (!running()) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 50 && running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!running()) return;
  kill(pid_, SIGKILL);
  // SIGKILL cannot be refused, so this wait is short. It reaps the child, which would otherwise
  // stay a zombie until the test ends.
  waitpid(pid_, nullptr, 0);
}

// Asks without blocking, and reaps the child if it has ended.
bool Background::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // Once reaped, the number may be given to another process. Forgetting it keeps the destructor
    // from signalling a stranger.
    pid_ = 0;
    return false;
  }
  return r == 0;
}

namespace {

const char* kProgramName = "vantrelo";

// Maps the tests' roles to those of AT-SPI. Role::kAny has no counterpart and comes out as the
// invalid role, so a search that accepts any role must test for kAny before it compares.
AtspiRole atspi_role(Role role) {
  switch (role) {
    case Role::kPushButton:
      return ATSPI_ROLE_PUSH_BUTTON;
    case Role::kToggleButton:
      return ATSPI_ROLE_TOGGLE_BUTTON;
    case Role::kCheckBox:
      return ATSPI_ROLE_CHECK_BOX;
    case Role::kRadioButton:
      return ATSPI_ROLE_RADIO_BUTTON;
    case Role::kEntry:
      return ATSPI_ROLE_ENTRY;
    case Role::kPasswordText:
      return ATSPI_ROLE_PASSWORD_TEXT;
    case Role::kMenuItem:
      return ATSPI_ROLE_MENU_ITEM;
    case Role::kComboBox:
      return ATSPI_ROLE_COMBO_BOX;
    case Role::kListItem:
      return ATSPI_ROLE_LIST_ITEM;
    case Role::kFrame:
      return ATSPI_ROLE_FRAME;
    case Role::kDocument:
      return ATSPI_ROLE_DOCUMENT_WEB;
    case Role::kImage:
      return ATSPI_ROLE_IMAGE;
    case Role::kAny:
      break;
  }
  return ATSPI_ROLE_INVALID;
}

// Lets a unique_ptr own one GObject reference, so that every early return in the searches below
// gives it back.
struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
using Ref = std::unique_ptr<AtspiAccessible, Unref>;

// Takes over a string the caller must free and copies it. Null, which AT-SPI returns when a call
// failed, becomes an empty string, so a failed read looks like an empty name.
std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// A state set that could not be had counts as the state not being set.
bool has_state(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  if (!set) return false;
  bool yes = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return yes;
}

// Reads the place, name and role of an element, in screen coordinates, which is what click()
// passes on to the pointer.
std::optional<Element> element_of(AtspiAccessible* a) {
  AtspiComponent* c = atspi_accessible_get_component_iface(a);
  if (!c) return std::nullopt;
  AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr);
  g_object_unref(c);
  if (!r) return std::nullopt;
  Element e;
  e.x = r->x;
  e.y = r->y;
  e.width = r->width;
  e.height = r->height;
  g_free(r);
  // An element without an area cannot be clicked, so it is reported as not there. The test comes
  // before the name and role are read, which saves two calls to the other process.
  if (e.width <= 0 || e.height <= 0) return std::nullopt;
  e.name = take_string(atspi_accessible_get_name(a, nullptr));
  e.role = take_string(atspi_accessible_get_role_name(a, nullptr));
  return e;
}

// Depth-first over the subtree; the visitor returns true to stop.
bool walk(AtspiAccessible* a, const std::function<bool(AtspiAccessible*)>& visit, int depth = 0) {
  // The root has depth 0 and elements down to depth 60 are visited. The limit ends the walk even
  // if the tree refers back to itself.
  if (depth > 60) return false;
  if (visit(a)) return true;
  // A failed call gives a negative count, and the loop then does not run: the element is taken as
  // having no children.
  int n = atspi_accessible_get_child_count(a, nullptr);
  for (int i = 0; i < n; ++i) {
    Ref child(atspi_accessible_get_child_at_index(a, i, nullptr));
    if (child && walk(child.get(), visit, depth + 1)) return true;
  }
  return false;
}

// Finds the program among the applications on the accessibility bus, by its process number. It
// gives null until the program has registered there, which happens some time after its start, so
// callers poll.
Ref application(pid_t pid) {
  // A static's initialiser runs once, so atspi_init is called on the first search and not again.
  static bool initialised = [] {
    atspi_init();
    return true;
  }();
  (void)initialised;
  Ref desktop(atspi_get_desktop(0));
  if (!desktop) return nullptr;
  int n = atspi_accessible_get_child_count(desktop.get(), nullptr);
  for (int i = 0; i < n; ++i) {
    Ref app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
    if (app && atspi_accessible_get_process_id(app.get(), nullptr) == static_cast<guint>(pid)) {
      // libatspi keeps names, states and children it has read. Without this a polling test could
      // go on seeing the state of an earlier round.
      atspi_accessible_clear_cache(app.get());
      return app;
    }
  }
  return nullptr;
}

// The shown document of that title (any shown document when the title is empty).
Ref shown_document(AtspiAccessible* app, std::string_view title) {
  Ref found;
  walk(app, [&](AtspiAccessible* a) {
    AtspiRole role = atspi_accessible_get_role(a, nullptr);
    if (role == ATSPI_ROLE_FRAME && !has_state(a, ATSPI_STATE_SHOWING)) return false;
    if (role != ATSPI_ROLE_DOCUMENT_WEB) return false;
    if (!title.empty() && take_string(atspi_accessible_get_name(a, nullptr)) != title) return false;
    if (!has_state(a, ATSPI_STATE_SHOWING)) return false;
    // The walk drops its own reference to each child as it returns, so the document needs one more
    // to outlive it.
    found.reset(static_cast<AtspiAccessible*>(g_object_ref(a)));
    return true;
  });
  return found;
}

// U+FFFC, which stands in an element's text for a child element.
constexpr std::string_view kObjectCharacter = "\xEF\xBF\xBC";

void drop_object_characters(std::string& s) {
  // The search starts anew after each erase and ends when none is left: each round removes three
  // bytes, the character's length in UTF-8.
  for (std::size_t at; (at = s.find(kObjectCharacter)) != std::string::npos;)
    s.erase(at, kObjectCharacter.size());
}

}  // namespace

// Polls until done() holds or the time is up. A timeout of zero or less means all the time the
// test has left. The condition is tried before the clock is looked at, so it gets at least one
// try, and a slow one can run past the end.
bool eventually(const std::function<bool()>& done, Seconds timeout) {
  auto end = std::chrono::steady_clock::now() +
             (timeout > Seconds(0) ? std::chrono::milliseconds(timeout) : test_time_left());
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    // Whatever the test serves on this thread's loop (a panel on the session bus) goes on.
    auto pause_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    // About 150 ms between tries. A loop iteration that had work is followed by the next at once;
    // only an idle loop sleeps, so requests to the test itself are answered quickly.
    while (std::chrono::steady_clock::now() < pause_end) {
      if (!g_main_context_iteration(nullptr, FALSE))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// ---------------------------------------------------------------- Desktop

Desktop::Desktop() : xvfb_(new OwnXvfb(1280, 800)) { display_ = xvfb_->display(); }

// Uses an X display that already runs, and starts no server here.
Desktop::Desktop(std::string display) : display_(std::move(display)) {}

Desktop::Desktop(Wayland) : wayland_(true) {
  if (const char* name = std::getenv("WAYLAND_DISPLAY")) display_ = name;
  // A headless compositor has no keyboard but the short-lived ones wtype brings: without one
  // no window is told it has the keyboard, or has lost it. This one only sleeps, as long as the
  // longest road may run (its ctest limit), so a crashed test leaves it behind no longer.
  if (!display_.empty())
    keyboard_ = std::make_unique<Background>(std::vector<std::string>{"wtype", "-s", "1800000"});
}

// A Mutter session counts as Wayland too. Methods that treat the two differently therefore have to
// test mutter_ before wayland_, or they would take the wrong way.
Desktop::Desktop(Mutter) : wayland_(true) {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  mutter_ = std::make_unique<MutterRemote>();
  // The display's name is taken over only when the remote control works as well.
  if (name && mutter_->ok()) display_ = name;
}

Desktop::~Desktop() { delete xvfb_; }

namespace {
void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}  // namespace

// The folder for a test's pictures, named after the running test program so that tests do not
// overwrite each other's. It is created on demand, below the build folder or else the current one.
fs::path Desktop::output_dir() {
  const char* bin = std::getenv("VANTRELO_BINARY_DIR");
  std::string program = program_invocation_short_name;
  fs::path dir = fs::path(bin ? bin : ".") / "test-output" / program;
  fs::create_directories(dir);
  return dir;
}

// Runs xdotool against this desktop's X display. In a Wayland session it fails without starting
// anything.
bool Desktop::xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return !wayland_ && run_program(argv, {"DISPLAY=" + display_}) == 0;
}

// Creates the virtual pointer on first use and keeps it for later calls. Null means either no
// Wayland session or a pointer that could not be set up, and callers treat both as failed input.
WaylandPointer* Desktop::wayland_pointer() {
  if (!wayland_) return nullptr;
  if (!pointer_) pointer_ = std::make_unique<WaylandPointer>();
  return pointer_->ok() ? pointer_.get() : nullptr;
}

// A left click at a point of the screen. False as soon as one step fails, so the button is not
// pressed when the pointer could not be moved.
bool Desktop::click_at(int x, int y) {
  // Move first and let the page see the pointer arrive before the button goes down.
  if (mutter_) {
    if (!mutter_->move_to(x, y)) return false;
    pause_ms(120);
    return mutter_->button(true) && mutter_->button(false);
  }
  if (wayland_) {
    WaylandPointer* p = wayland_pointer();
    if (!p || !p->move_to(x, y)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    return p->button(true) && p->button(false);
  }
  if (!xdotool({"mousemove", std::to_string(x), std::to_string(y)})) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  return xdotool({"click", "1"});
}

bool Desktop::pointer_to(int x, int y) {
  if (mutter_) return mutter_->move_to(x, y);
  if (wayland_) {
    WaylandPointer* p = wayland_pointer();
    return p && p->move_to(x, y);
  }
  return xdotool({"mousemove", std::to_string(x), std::to_string(y)});
}

bool Desktop::button(bool pressed) {
  if (mutter_) return mutter_->button(pressed);
  if (wayland_) {
    WaylandPointer* p = wayland_pointer();
    return p && p->button(pressed);
  }
  return xdotool({pressed ? "mousedown" : "mouseup", "1"});
}

// Presses at (x, y), moves by (dx, dy) in ten steps and lets go. The pauses give the program time
// to handle each event before the next one comes.
bool Desktop::drag(int x, int y, int dx, int dy) {
  constexpr int kSteps = 10;
  if (!pointer_to(x, y)) return false;
  pause_ms(40);
  if (!button(true)) return false;
  // The page asks for the move on the press; the steps come once it has.
  pause_ms(300);
  // Multiplying before dividing makes the last step land exactly on the target: with dx = 25 the
  // steps are 2, 5, 7 and so on up to 25, whereas a rounded step of 2 would end at 20.
  for (int i = 1; i <= kSteps; ++i) {
    if (!pointer_to(x + dx * i / kSteps, y + dy * i / kSteps)) return false;
    pause_ms(40);
  }
  // Held a while at the end, as a hand does: the page's request may come late on a busy
  // machine, and it counts only while the button is down (on Wayland, where the move is ours).
  if (wayland_) pause_ms(1000);
  return button(false);
}

bool Desktop::click(const Element& element) { return click_at(element.cx(), element.cy()); }

// Sends the text to whatever has the keyboard. False means that the input could not be sent in
// full; whether a window took it is not known here.
bool Desktop::type(std::string_view text) {
  if (mutter_) {
    for (char c : text) {
      // One byte at a time is looked up. The first without a keysym ends the typing with false,
      // and what was sent before it stays typed.
      unsigned k = keysym_of(std::string_view(&c, 1));
      if (!k || !mutter_->keysym(k, true) || !mutter_->keysym(k, false)) return false;
      pause_ms(20);
    }
    return true;
  }
  // A new virtual keyboard loses the keys sent before the compositor has taken its key map.
  if (wayland_)
    return run_program({"wtype", "-s", "300", "-d", "20", "--", std::string(text)}, {}) == 0;
  return xdotool({"type", "--delay", "30", std::string(text)});
}

// On plain Wayland the text and Return go in one wtype run, so both come from the same virtual
// keyboard and its 300 ms start is waited for once.
bool Desktop::type_line(std::string_view text) {
  if (mutter_) return type(text) && key("Return");
  if (wayland_)
    return run_program({"wtype", "-s", "300", "-d", "20", std::string(text), "-k", "Return"}, {}) ==
           0;
  return type(text) && key("Return");
}

// Presses a single key or a combination joined by plus signs, modifiers first and the key last.
bool Desktop::key(std::string_view keys) {
  if (mutter_) {
    // "alt+Tab": modifiers held around the last key.
    std::vector<unsigned> held;
    // Each round takes the part before the first plus sign. For "alt+Tab", alt goes into held and
    // Tab is left over as the key.
    std::string rest(keys);
    for (std::size_t plus; (plus = rest.find('+')) != std::string::npos; rest.erase(0, plus + 1))
      held.push_back(keysym_of(rest.substr(0, plus)));
    held.push_back(keysym_of(rest));
    bool done = true;
    // After the first failure nothing more is pressed, because done stays false and cuts the
    // condition short.
    for (unsigned k : held) done = done && k && mutter_->keysym(k, true);
    // Released in reverse, the key before its modifiers, and also after a failure: a modifier left
    // down would change all later input.
    for (auto it = held.rbegin(); it != held.rend(); ++it) mutter_->keysym(*it, false);
    return done;
  }
  if (!wayland_) return xdotool({"key", std::string(keys)});
  // "ctrl+shift+s": modifiers held around the last key.
  std::vector<std::string> argv{"wtype", "-s", "300"}, mods;
  std::string rest(keys);
  for (std::size_t plus; (plus = rest.find('+')) != std::string::npos; rest.erase(0, plus + 1))
    mods.push_back(rest.substr(0, plus));
  // For "ctrl+shift+s" this gives -M ctrl -M shift -k s -m ctrl -m shift, where -M presses a
  // modifier and -m releases it.
  for (const auto& m : mods) argv.insert(argv.end(), {"-M", m});
  argv.insert(argv.end(), {"-k", rest});
  for (const auto& m : mods) argv.insert(argv.end(), {"-m", m});
  return run_program(argv, {}) == 0;
}

// Saves the whole screen as a PNG in the output folder and returns its path, or an empty path when
// no picture was made.
fs::path Desktop::picture(std::string_view name) {
  fs::path path = output_dir() / (std::string(name) + ".png");
  // What the tree says is there may not have reached the screen yet (the compositor of a
  // headless Wayland session repaints slowly).
  std::this_thread::sleep_for(std::chrono::milliseconds(wayland_ ? 1000 : 300));
  std::error_code ec;
  // A picture left from an earlier run would otherwise pass for the new one in the exists() tests
  // below. The error code keeps a file that is not there from throwing.
  fs::remove(path, ec);
  if (mutter_) return mutter_->picture(path) && fs::exists(path) ? path : fs::path();
  int rc = wayland_ ? run_program({"grim", path.string()}, {})
                    : run_program(
                          {"import", "-display", display_, "-window", "root", path.string()}, {});
  return rc == 0 && fs::exists(path) ? path : fs::path();
}

// ---------------------------------------------------------------- Program

Program::Program(Desktop& desktop, ProgramOptions options)
    : desktop_(desktop), options_(std::move(options)) {
  const char* bin = std::getenv("VANTRELO_BINARY_DIR");
  // Without a program of its own in the options, the built one is started.
  fs::path program =
      options_.program.empty() ? fs::path(bin ? bin : ".") / kProgramName : options_.program;
  const fs::path home = options_.home;
  // The program gets its own config, data and cache folders, so it neither reads nor changes those
  // of the user who runs the test. A second start with the same home finds what the first one
  // saved.
  fs::create_directories(home / "config");
  fs::create_directories(home / "data");
  fs::create_directories(home / "cache");
  log_ = home / "program.log";

  std::vector<std::string> env;
  // The environment is built anew here. What is set again below is left out first, and a server
  // address from outside is dropped even when the options name none.
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    // Assistive technology is how the roads find the elements on screen.
    if (name == "DISPLAY" || name == "NO_AT_BRIDGE" || name == "XDG_CONFIG_HOME" ||
        name == "XDG_DATA_HOME" || name == "XDG_CACHE_HOME" || name == "VANTRELO_SERVER_URL")
      continue;
    // The first of two entries of one name is the one a program sees.
    if (std::any_of(options_.extra_env.begin(), options_.extra_env.end(),
                    [&](const std::string& e) { return e.starts_with(std::string(name) + "="); }))
      continue;
    env.emplace_back(kv);
  }
  // Only an X session gets DISPLAY. On Wayland the program finds the compositor by the inherited
  // variables and has no X display to fall back on.
  if (!desktop_.wayland()) env.push_back("DISPLAY=" + desktop_.display());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  if (!options_.server_url.empty()) env.push_back("VANTRELO_SERVER_URL=" + options_.server_url);
  // These come last, so where a name is also set just above, the value from above is the one in
  // force.
  for (const auto& e : options_.extra_env) env.push_back(e);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  {
    // The log is kept across starts with the same home, and this line tells the runs apart. It is
    // written before the spawn, so it stands ahead of the program's own output.
    std::string banner = "===== start: " + program.string() + "\n";
    std::string old = read_file(log_);
    write_file(log_, old + banner);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // Unlike posix_spawnp this does not search PATH: the program must be given as a path.
  if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = 0;
  posix_spawn_file_actions_destroy(&fa);
}

// Gives the program 15 seconds to end by itself after SIGTERM, then kills it. The second wait is
// there to reap it.
Program::~Program() {
  if (!running()) return;
  terminate();
  if (!wait_exit(Seconds(15))) {
    kill(pid_, SIGKILL);
    wait_exit(Seconds(5));
  }
}

// Looks without blocking, and records the exit status when it finds the program ended. From then
// on pid_ is neither waited for nor signalled, as the number may belong to another process.
bool Program::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // An end by signal is given as a shell does it: 128 plus the signal's number, so SIGKILL (9)
    // gives 137 and SIGTERM (15) gives 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return r == 0;
}

std::optional<int> Program::wait_exit(Seconds timeout) {
  // The result can be ignored: status_ is filled in by running() once the program has ended, and
  // stays empty when the time ran out first.
  eventually([&] { return !running(); }, timeout);
  return status_;
}

void Program::terminate() {
  // running() is asked first so that no signal goes to a process already reaped.
  if (running()) kill(pid_, SIGTERM);
}

namespace {

// The first element of that role and name on screen in the shown document, with its extents.
std::pair<Ref, std::optional<Element>> find_in(pid_t pid, std::string_view document, Role role,
                                               std::string_view name) {
  Ref app = application(pid);
  if (!app) return {};
  Ref doc = shown_document(app.get(), document);
  if (!doc) return {};
  const AtspiRole want = atspi_role(role);
  std::pair<Ref, std::optional<Element>> found;
  walk(doc.get(), [&](AtspiAccessible* a) {
    if (role != Role::kAny && atspi_accessible_get_role(a, nullptr) != want) return false;
    if (!name.empty() && take_string(atspi_accessible_get_name(a, nullptr)) != name) return false;
    // A match without an area on screen does not end the search, so a hidden element does not
    // stand in the way of a visible one with the same role and name.
    found.second = element_of(a);
    if (!found.second) return false;
    found.first.reset(static_cast<AtspiAccessible*>(g_object_ref(a)));
    return true;
  });
  return found;
}

}  // namespace

std::optional<Element> Program::find(std::string_view document, Role role, std::string_view name) {
  return find_in(pid_, document, role, name).second;
}

// Tells whether the document has such an element, on screen or not: its extents are not asked for.
// No value means that the question could not be answered, which a test for absence must not take
// as no.
std::optional<bool> Program::holds(std::string_view document, Role role,
                                  std::string_view name) {
  Ref app = application(pid_);
  if (!app) return std::nullopt;
  Ref doc = shown_document(app.get(), document);
  if (!doc) return std::nullopt;
  const AtspiRole want = atspi_role(role);
  // Unlike `walk`, every failed call is noted: a subtree that could not be read is not one that
  // lacks the element.
  bool whole = true;
  auto failed = [&](GError* error) {
    if (!error) return false;
    g_error_free(error);
    whole = false;
    return true;
  };
  std::function<bool(AtspiAccessible*, int)> visit = [&](AtspiAccessible* a, int depth) {
    GError* error = nullptr;
    AtspiRole r = atspi_accessible_get_role(a, &error);
    if (failed(error)) return false;
    if (role == Role::kAny || r == want) {
      std::string got = take_string(atspi_accessible_get_name(a, &error));
      if (failed(error)) return false;
      if (name.empty() || got == name) return true;
    }
    if (depth > 60) return false;
    int n = atspi_accessible_get_child_count(a, &error);
    if (failed(error) || n < 0) {
      whole = false;
      return false;
    }
    for (int i = 0; i < n; ++i) {
      Ref child(atspi_accessible_get_child_at_index(a, i, &error));
      if (failed(error) || !child) {
        whole = false;
        continue;
      }
      if (visit(child.get(), depth + 1)) return true;
    }
    return false;
  };
  // A match counts even if other parts of the tree could not be read. Absence is reported only
  // when no call failed.
  if (visit(doc.get(), 0)) return true;
  if (!whole) return std::nullopt;
  return false;
}

std::vector<Element> Program::find_all(std::string_view document, Role role,
                                       std::string_view name) {
  std::vector<Element> found;
  Ref app = application(pid_);
  if (!app) return found;
  Ref doc = shown_document(app.get(), document);
  if (!doc) return found;
  const AtspiRole want = atspi_role(role);
  // The visitor never stops the walk, so all matches are collected in tree order, including those
  // inside another match.
  walk(doc.get(), [&](AtspiAccessible* a) {
    if (role != Role::kAny && atspi_accessible_get_role(a, nullptr) != want) return false;
    if (!name.empty() && take_string(atspi_accessible_get_name(a, nullptr)) != name) return false;
    if (auto e = element_of(a)) found.push_back(*e);
    return false;
  });
  return found;
}

// Presses the element through its accessible action, without pointer or screen position. Both
// finding it and pressing it are tried again until the time is up.
bool Program::press(std::string_view document, Role role, std::string_view name, Seconds timeout) {
  return eventually(
      [&] {
        auto [a, element] = find_in(pid_, document, role, name);
        if (!a) return false;
        AtspiAction* action = atspi_accessible_get_action_iface(a.get());
        if (!action) return false;
        // Action 0 is the element's first, the press of a button. Polling ends once it reports
        // success, so a press that went through is not repeated.
        bool done = atspi_action_do_action(action, 0, nullptr);
        g_object_unref(action);
        return done;
      },
      timeout);
}

// Moves the keyboard focus through the accessibility interface. True means that the request was
// accepted; wait_focused tells whether the element has the focus.
bool Program::focus(std::string_view document, Role role, std::string_view name, Seconds timeout) {
  return eventually(
      [&] {
        auto [a, element] = find_in(pid_, document, role, name);
        if (!a) return false;
        AtspiComponent* c = atspi_accessible_get_component_iface(a.get());
        if (!c) return false;
        bool done = atspi_component_grab_focus(c, nullptr);
        g_object_unref(c);
        return done;
      },
      timeout);
}

bool Program::wait_focused(std::string_view document, Role role, std::string_view name,
                           Seconds timeout) {
  return eventually(
      [&] {
        auto [a, element] = find_in(pid_, document, role, name);
        return a && has_state(a.get(), ATSPI_STATE_FOCUSED);
      },
      timeout);
}

std::optional<Element> Program::wait_element(std::string_view document, Role role,
                                             std::string_view name, Seconds timeout) {
  std::optional<Element> found;
  // Each round overwrites found, so after a timeout it holds the empty result of the last try.
  eventually([&] { return (found = find(document, role, name)).has_value(); }, timeout);
  return found;
}

// Gives the state of the first element that fits, or nothing if there is none. Role and name must
// both match exactly here: an empty name does not stand for any name, as it does in find.
std::optional<bool> Program::checked(std::string_view document, Role role, std::string_view name) {
  Ref app = application(pid_);
  if (!app) return std::nullopt;
  Ref doc = shown_document(app.get(), document);
  if (!doc) return std::nullopt;
  std::optional<bool> state;
  walk(doc.get(), [&](AtspiAccessible* a) {
    if (atspi_accessible_get_role(a, nullptr) != atspi_role(role)) return false;
    if (take_string(atspi_accessible_get_name(a, nullptr)) != name) return false;
    state = has_state(a, ATSPI_STATE_CHECKED);
    return true;
  });
  return state;
}

// Gives the name of the selected item in the combo box of that name, or nothing if no such box has
// a selected item.
std::optional<std::string> Program::chosen(std::string_view document, std::string_view name) {
  Ref app = application(pid_);
  if (!app) return std::nullopt;
  Ref doc = shown_document(app.get(), document);
  if (!doc) return std::nullopt;
  std::optional<std::string> item;
  walk(doc.get(), [&](AtspiAccessible* box) {
    if (atspi_accessible_get_role(box, nullptr) != ATSPI_ROLE_COMBO_BOX) return false;
    if (take_string(atspi_accessible_get_name(box, nullptr)) != name) return false;
    walk(box, [&](AtspiAccessible* a) {
      // The walk starts at the box itself, which must not be taken for its own item.
      if (a == box || !has_state(a, ATSPI_STATE_SELECTED)) return false;
      item = take_string(atspi_accessible_get_name(a, nullptr));
      return true;
    });
    // A box without a selected item lets the search go on to another of the same name.
    return item.has_value();
  });
  return item;
}

namespace {

// Each shown message window of the program (an alert or a dialog of the toolkit's own).
void for_each_notice(pid_t pid, const std::function<bool(AtspiAccessible*)>& visit) {
  // Only the application's direct children are looked at, as its top-level windows. Once the
  // visitor returns true, the remaining windows are skipped too.
  Ref app = application(pid);
  if (!app) return;
  int n = atspi_accessible_get_child_count(app.get(), nullptr);
  for (int i = 0; i < n; ++i) {
    Ref window(atspi_accessible_get_child_at_index(app.get(), i, nullptr));
    if (!window) continue;
    AtspiRole role = atspi_accessible_get_role(window.get(), nullptr);
    if (role != ATSPI_ROLE_ALERT && role != ATSPI_ROLE_DIALOG) continue;
    if (!has_state(window.get(), ATSPI_STATE_SHOWING)) continue;
    if (walk(window.get(), visit)) return;
  }
}

}  // namespace

std::string Program::notice_text() {
  std::string out;
  for_each_notice(pid_, [&](AtspiAccessible* a) {
    std::string line = take_string(atspi_accessible_get_name(a, nullptr));
    if (AtspiText* t = atspi_accessible_get_text_iface(a)) {
      std::string body = take_string(atspi_text_get_text(t, 0, -1, nullptr));
      g_object_unref(t);
      // A label often has its text as its name, and the comparison keeps it from appearing twice.
      // A name "Error" with the text "Disk full" gives the line "Error Disk full".
      if (!body.empty() && body != line) line += (line.empty() ? "" : " ") + body;
    }
    if (!line.empty()) out += line + "\n";
    return false;
  });
  return out;
}

bool Program::press_notice_button(std::string_view name, Seconds timeout) {
  return eventually(
      [&] {
        bool done = false;
        for_each_notice(pid_, [&](AtspiAccessible* a) {
          if (atspi_accessible_get_role(a, nullptr) != ATSPI_ROLE_PUSH_BUTTON) return false;
          if (take_string(atspi_accessible_get_name(a, nullptr)) != name) return false;
          if (AtspiAction* action = atspi_accessible_get_action_iface(a)) {
            done = atspi_action_do_action(action, 0, nullptr);
            g_object_unref(action);
          }
          // The first button of that name ends the search whether or not the press worked; a
          // failed one is tried again in the next round.
          return true;
        });
        return done;
      },
      timeout);
}

// One line for each element: its name, then its own text. As parents and children are both listed,
// the same words can occur more than once. That is enough to search in; accessible_text gives them
// in reading order.
std::string Program::text(std::string_view document) {
  Ref app = application(pid_);
  if (!app) return {};
  Ref doc = shown_document(app.get(), document);
  if (!doc) return {};
  std::string out;
  walk(doc.get(), [&](AtspiAccessible* a) {
    std::string line = take_string(atspi_accessible_get_name(a, nullptr));
    if (AtspiText* t = atspi_accessible_get_text_iface(a)) {
      std::string body = take_string(atspi_text_get_text(t, 0, -1, nullptr));
      g_object_unref(t);
      drop_object_characters(body);
      if (!body.empty()) line += (line.empty() ? "" : " ") + body;
    }
    if (!line.empty()) out += line + "\n";
    return false;
  });
  return out;
}

namespace {

// The number of bytes of the UTF-8 sequence that `lead` starts.
std::size_t utf8_length(unsigned char lead) {
  // Expects the first byte of valid UTF-8: 0x41 gives 1, 0xC3 gives 2, 0xEF gives 3 and 0xF0 gives
  // 4.
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Declared ahead because it and read_children call each other. Both pass the depth on, so the
// limit holds over the whole descent.
std::string read_in_order(AtspiAccessible* a, bool objects, int depth = 0);

std::string read_children(AtspiAccessible* a, bool objects, int depth) {
  std::string out;
  int n = atspi_accessible_get_child_count(a, nullptr);
  for (int i = 0; i < n; ++i) {
    Ref child(atspi_accessible_get_child_at_index(a, i, nullptr));
    if (child) out += read_in_order(child.get(), objects, depth + 1);
  }
  return out;
}

// The element's text with each object it holds (U+FFFC in its text) replaced by that object's
// own, or left out. An element without text, or whose text holds objects it does not name (the
// engine gives a block its descendants' text, objects and all), is read as its children.
std::string read_in_order(AtspiAccessible* a, bool objects, int depth) {
  if (depth > 60) return {};
  AtspiText* t = atspi_accessible_get_text_iface(a);
  if (!t) return read_children(a, objects, depth);
  const std::string body = take_string(atspi_text_get_text(t, 0, -1, nullptr));
  g_object_unref(t);
  int count = 0;
  for (std::size_t at = body.find(kObjectCharacter); at != std::string::npos;
       at = body.find(kObjectCharacter, at + 1))
    ++count;
  AtspiHypertext* h = count ? atspi_accessible_get_hypertext_iface(a) : nullptr;
  const int links = h ? atspi_hypertext_get_n_links(h, nullptr) : 0;
  // The objects held, by the character offset of their place in the text.
  std::map<int, Ref> held;
  // Without objects the map stays empty, and each placeholder in the text is then left out further
  // down.
  for (int i = 0; objects && i < links; ++i) {
    AtspiHyperlink* link = atspi_hypertext_get_link(h, i, nullptr);
    if (!link) continue;
    // The start index counts characters, not bytes, and so does offset below. The map entry takes
    // over the reference to the object.
    held[atspi_hyperlink_get_start_index(link, nullptr)].reset(
        atspi_hyperlink_get_object(link, 0, nullptr));
    g_object_unref(link);
  }
  if (h) g_object_unref(h);
  // Fewer links than placeholders means that some could not be matched to an object: with two
  // placeholders and one link, the children are read instead.
  if (links < count) return read_children(a, objects, depth);
  std::string out;
  int offset = 0;
  // at counts bytes and offset counts characters. In a text of é, a placeholder and a, they begin
  // at bytes 0, 2 and 5 but at offsets 0, 1 and 2, and the placeholder is looked up under 1.
  for (std::size_t at = 0; at < body.size(); ++offset) {
    const std::size_t n = utf8_length(static_cast<unsigned char>(body[at]));
    if (body.compare(at, kObjectCharacter.size(), kObjectCharacter) != 0) {
      out.append(body, at, n);
    } else if (auto it = held.find(offset); it != held.end() && it->second) {
      out += read_in_order(it->second.get(), objects, depth + 1);
    }
    at += n;
  }
  return out;
}

}  // namespace

// Needs only a process number, so it also works for a program this test did not start. An empty
// result can mean no such application, no such document or no text.
std::string accessible_text(pid_t pid, std::string_view document, bool objects) {
  Ref app = application(pid);
  if (!app) return {};
  Ref doc = shown_document(app.get(), document);
  return doc ? read_in_order(doc.get(), objects) : std::string();
}

bool Program::wait_text(std::string_view document, std::string_view needle, Seconds timeout) {
  return eventually([&] { return text(document).find(needle) != std::string::npos; }, timeout);
}

// A document that is not shown has empty text, so this is true for it as well. A test that means a
// visible page has to check showing() too.
bool Program::wait_no_text(std::string_view document, std::string_view needle, Seconds timeout) {
  return eventually([&] { return text(document).find(needle) == std::string::npos; }, timeout);
}

bool Program::showing(std::string_view document) {
  Ref app = application(pid_);
  return app && shown_document(app.get(), document) != nullptr;
}

// Tells whether the window that holds the document is the active one. The first frame with such a
// document decides.
bool Program::active(std::string_view document) {
  Ref app = application(pid_);
  if (!app) return false;
  bool active = false;
  walk(app.get(), [&](AtspiAccessible* a) {
    if (atspi_accessible_get_role(a, nullptr) != ATSPI_ROLE_FRAME) return false;
    // Searching below the frame, not below the application, ties the document to the window whose
    // state is read next.
    Ref doc = shown_document(a, document);
    if (!doc) return false;
    active = has_state(a, ATSPI_STATE_ACTIVE);
    return true;
  });
  return active;
}

bool Program::wait_showing(std::string_view document, bool shown, Seconds timeout) {
  return eventually([&] { return showing(document) == shown; }, timeout);
}

std::string Program::log() const { return read_file(log_); }

// The kernel lists children under the thread that started them, so every thread's list is read. A
// process that is already gone gives an empty result.
std::vector<pid_t> child_processes(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(read_file(task.path() / "children"));
    for (pid_t child; in >> child;) children.push_back(child);
  }
  return children;
}

std::vector<pid_t> page_processes(pid_t program) {
  // The kernel cuts a process name to 15 characters, which is why the last letter of
  // WebKitWebProcess is missing in the comparison.
  std::vector<pid_t> pages;
  for (pid_t child : child_processes(program))
    if (read_file("/proc/" + std::to_string(child) + "/comm").rfind("WebKitWebProces", 0) == 0)
      pages.push_back(child);
  return pages;
}

std::size_t thread_count(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  // Stepping with an error code means that a process ending meanwhile stops the count without an
  // exception.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec))
    ++count;
  return count;
}

// A zombie counts as gone: it has ended and only waits for its parent to reap it.
bool process_gone(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the name in brackets, and a name may hold brackets itself. Searching
  // from the end finds the right one: in "42 (a) b) S 1" the state is S.
  const std::size_t close = stat.rfind(") ");
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

// Lets the stopped process run on. The number is then forgotten, so a second call does nothing.
void HeldProcess::let_go() {
  if (pid_ > 0) kill(pid_, SIGCONT);
  pid_ = 0;
}

// Waits for a page process other than dead and stops it with SIGSTOP. Unless at_once is set, it
// first lets the process get as far as its second thread. If none could be stopped, the result
// holds no process.
HeldProcess hold_next_page_process(pid_t program, pid_t dead, bool at_once) {
  pid_t held = 0;
  wait_until(
      [&] {
        for (pid_t page : page_processes(program))
          if (page != dead && (at_once || thread_count(page) >= 2) && kill(page, SIGSTOP) == 0)
            held = page;
        return held > 0;
      },
      std::chrono::milliseconds(1));
  return HeldProcess(held);
}

namespace {

// Where each thread of one process stands: gdb's backtraces, or the kernel's wait channels.
std::string process_stacks(const std::string& pid) {
  const std::string name = trim_end(read_file("/proc/" + pid + "/comm"));
  // gdb stops the process while it reads the stacks and may hang on one in a bad state, hence the
  // limit of 60 seconds. -nx keeps the user's own gdb settings out of it.
  std::string out =
      output_of({"timeout", "60", "gdb", "-p", pid, "-batch", "-nx", "-ex", "thread apply all bt"});
  // No such word in the output means that gdb is not installed or was not allowed to attach. The
  // wait channels then at least show where in the kernel each thread sleeps.
  if (out.find("Thread ") != std::string::npos)
    return "\n--- threads of " + pid + " " + name + ":\n" + out;
  out = "\n--- threads of " + pid + " " + name + " (wait channels):\n";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + pid + "/task", ec))
    out += task.path().filename().string() + " " + trim_end(read_file(task.path() / "comm")) +
           ": " + read_file(task.path() / "wchan") + "\n";
  return out;
}

}  // namespace

std::string Program::stacks() const {
  // A program that never started or has been reaped has no stacks, and its number may be in use
  // elsewhere.
  if (pid_ <= 0 || status_) return {};
  const std::string pid = std::to_string(pid_);
  std::string out = process_stacks(pid);
  // The engine's own processes (the page's and the network's) are the program's children.
  for (pid_t child : child_processes(pid_)) out += process_stacks(std::to_string(child));
  return out;
}

// Reads a value from the settings file below that home. A missing file, one that cannot be parsed
// and an absent key all give an empty Json.
Json saved_setting(const fs::path& home, std::string_view key) {
  auto settings =
      parse_json(read_file(home / "config" / "app.vantrelo.desktop" / "vantrelo-config.json"));
  const Json* value = settings ? json_member(*settings, key) : nullptr;
  return value ? *value : Json();
}

// Asks the session bus whether some program holds the name. No bus, an error or no answer within 2
// seconds counts as no.
bool bus_name_owned(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return owned;
}

// Returns the first of the three variables that points outside HOME, as NAME=value for a message,
// or an empty string if none does. An unset variable is fine, since its default lies below HOME.
std::string RoadServices::data_dir_outside_home() {
  const char* home = std::getenv("HOME");
  const std::string session_home = home ? home : "";
  for (const char* dir : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    const char* value = std::getenv(dir);
    // The slash makes it a whole folder name: with HOME=/tmp/h, the path /tmp/h2/data is outside
    // although it begins with the same letters.
    if (value && std::string(value).rfind(session_home + "/", 0) != 0) {
      return std::string(dir) + "=" + value;
    }
  }
  return {};
}

bool RoadServices::start_keyring() {
  // The daemon reads the password to unlock with from its standard input, which Background
  // connects to /dev/null, so the shell pipes a line into it.
  keyring_ = std::make_unique<Background>(std::vector<std::string>{
      "sh", "-c",
      "printf '\\n' | exec gnome-keyring-daemon --foreground --unlock --components=secrets"});
  // The process runs before it can answer. Only when the name is owned can a program reach the
  // secret service.
  return eventually([] { return bus_name_owned("org.freedesktop.secrets"); });
}

bool RoadServices::start_sound() {
  const std::string socket = (pulse_dir_.path() / "native").string();
  pulse_server_ = "unix:" + socket;
  // A sound server without hardware, on a socket of its own. speaker swallows what is played.
  // micfeed is a second such sink whose monitor appears as the source mic, so sound played into
  // micfeed is what a program hears from its microphone.
  pulse_ = std::make_unique<Background>(
      std::vector<std::string>{
          "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--disallow-exit",
          "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
          "--load=module-null-sink sink_name=speaker", "--load=module-null-sink sink_name=micfeed",
          "--load=module-remap-source master=micfeed.monitor source_name=mic"},
      std::vector<std::string>{"PULSE_RUNTIME_PATH=" + pulse_dir_.path().string(),
                               "PULSE_STATE_PATH=" + pulse_dir_.path().string()});
  // pactl prints the server's name only once it could connect, so this waits until the socket
  // answers.
  if (!eventually([&] { return pactl({"info"}).find("Server Name") != std::string::npos; })) {
    return false;
  }
  // The program under test then plays to and records from these without having to choose a device.
  pactl({"set-default-sink", "speaker"});
  pactl({"set-default-source", "mic"});
  return true;
}

std::string RoadServices::pactl(std::vector<std::string> args) const {
  args.insert(args.begin(), "pactl");
  return output_of(args, {pulse_env()});
}

// Tells whether a client is recording. The remapped microphone has a recording stream of its own
// at all times, but under its module's name; protocol-native.c stands only at streams that clients
// opened.
bool RoadServices::capturing() const {
  return pactl({"list", "short", "source-outputs"}).find("protocol-native.c") != std::string::npos;
}

}  // namespace vantrelo::testing
