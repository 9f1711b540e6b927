#pragma once
// The program as a user meets it, for end-to-end roads: the built `vantrelo` started as its
// own process on an X server of the test's own (real keys and clicks cannot go to another
// test's window), found on screen through the accessibility tree its web views publish, and
// driven by xdotool. What the roads check comes from outside the program: what the back end
// received, the files on disk, the text the windows show to assistive technology, and
// pictures of the screen kept in build/test-output/<program>/.
//
//   Desktop desk;                                        // Xvfb 1280x800 of its own
//   Program app(desk, {.server_url = backend.base_url(), .home = home.path()});
//   Element email = app.wait_element(Role::kEntry, "EMAIL");
//   desk.click(email); desk.type("a@b.c"); desk.key("Return");
//   ASSERT_TRUE(app.wait_text("Vantrelo: Setup", "Connected: 3 models"));
//   desk.picture("signed-in");
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/screen_picture.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace vantrelo::testing {

using Seconds = std::chrono::seconds;
// A wait without a limit of its own: until the running test's one deadline
// (tests/support/wait.hpp), which every wait of the test shares.
inline constexpr Seconds kTestDeadline{0};

// Runs a program to its end with `env_add` ("NAME=value") over this process's environment; its
// exit status (-1 when it could not run). Output goes to `out` when given, else nowhere.
int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env_add,
                const std::filesystem::path& out = {});

// What a program printed (standard output and error), run to its end.
std::string output_of(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env_add = {});

// Where the X window `id` is on the screen of `display`, as the X server says; nullopt when it
// does not know it.
std::optional<Box> window_box(const std::string& display, const std::string& id);

// A program running beside the test (a keyring, a sound server, a window manager, another
// program's window), stopped by its process id when the holder goes.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::vector<std::string>& env_add = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  pid_t pid() const { return pid_; }
  bool running();

 private:
  pid_t pid_ = 0;
};

// The accessible roles the roads look for (names of AT-SPI roles).
enum class Role {
  kAny,
  kPushButton,
  kToggleButton,
  kCheckBox,
  kRadioButton,
  kEntry,
  kPasswordText,
  kMenuItem,
  kComboBox,
  kListItem,
  kFrame,
  kDocument,
  kImage
};

// One element on screen, where it was when it was found.
struct Element {
  std::string name;
  std::string role;
  int x = 0, y = 0, width = 0, height = 0;  // screen pixels
  int cx() const { return x + width / 2; }
  int cy() const { return y + height / 2; }
};

class OwnXvfb;
class WaylandPointer;
class MutterRemote;

// An X server of the test's own; keys, clicks and pictures go to it.
class Desktop {
 public:
  Desktop();
  // The X server already at `display` (a benchmark's session), not one of our own.
  explicit Desktop(std::string display);
  // The Wayland compositor of the session (WAYLAND_DISPLAY): keys through the virtual keyboard
  // protocol (wtype), the pointer through the virtual pointer protocol, pictures with grim. The
  // seat has a keyboard all along, as a desktop's has.
  struct Wayland {};
  explicit Desktop(Wayland);
  // GNOME's compositor alone, headless (tests/e2e/mutter_session.sh): keys, the pointer and
  // pictures through its remote desktop and screen cast services.
  struct Mutter {};
  explicit Desktop(Mutter);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool ok() const { return !display_.empty(); }
  bool wayland() const { return wayland_; }
  // The X display, or the Wayland display's name.
  const std::string& display() const { return display_; }

  // Real input through the X server or the compositor.
  bool click(const Element& element);
  bool click_at(int x, int y);
  // Presses the left button at (x, y), moves the pointer by (dx, dy) in steps, releases it.
  bool drag(int x, int y, int dx, int dy);
  // The pointer alone, for a road that paces a drag by what the programs say: moves it to
  // (x, y), presses or releases the left button.
  bool pointer_to(int x, int y);
  bool button(bool pressed);
  bool type(std::string_view text);
  bool key(std::string_view keys);  // "Return", "ctrl+shift+s" (xdotool's key syntax)
  // Types `text` and then presses Return, as one burst of keys (under Wayland from one virtual
  // keyboard: a compositor may move the keyboard focus when a new keyboard appears).
  bool type_line(std::string_view text);

  // A PNG of the whole screen as output_dir()/<name>.png; its path, empty on failure.
  std::filesystem::path picture(std::string_view name);
  // "<VANTRELO_BINARY_DIR>/test-output/<program name>", made on first use.
  static std::filesystem::path output_dir();

 private:
  bool xdotool(const std::vector<std::string>& args);
  WaylandPointer* wayland_pointer();
  OwnXvfb* xvfb_ = nullptr;
  std::unique_ptr<WaylandPointer> pointer_;
  std::unique_ptr<MutterRemote> mutter_;
  std::unique_ptr<Background> keyboard_;
  std::string display_;
  bool wayland_ = false;
};

struct ProgramOptions {
  // Empty: "vantrelo" in VANTRELO_BINARY_DIR (the build tree the test runs from).
  std::filesystem::path program{};
  std::string server_url{};
  // The user's own directories: config, data and cache live under it, so a second start
  // with the same home finds what the first one stored.
  std::filesystem::path home{};
  std::vector<std::string> args{};
  std::vector<std::string> extra_env{};  // "NAME=value"
};

// The built program, started as a user starts it (no test hooks), on the desktop's display.
class Program {
 public:
  Program(Desktop& desktop, ProgramOptions options);
  ~Program();  // stops it (SIGTERM, then SIGKILL) if it still runs
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the process to end; its exit status, or nullopt on timeout.
  std::optional<int> wait_exit(Seconds timeout = kTestDeadline);
  void terminate();  // SIGTERM, as a desktop session ends a program at log-out

  // The element of that role whose accessible name is `name`, in the window whose document
  // is titled `document` (empty: any window), once it is on screen. An empty name matches the
  // first element of that role.
  std::optional<Element> find(std::string_view document, Role role, std::string_view name);
  // Whether the shown document holds such an element, placed on screen or not: a window shown
  // again reports its elements without a place for a moment, though they are there. Nothing
  // when the tree could not be read whole (no such document, or a call that failed).
  std::optional<bool> holds(std::string_view document, Role role, std::string_view name);
  std::optional<Element> wait_element(std::string_view document, Role role, std::string_view name,
                                      Seconds timeout = kTestDeadline);
  // Every such element on screen, in the document's order.
  std::vector<Element> find_all(std::string_view document, Role role, std::string_view name);
  // Presses the element as assistive technology does (its first action), or gives it the
  // keyboard focus; false when it is not on screen.
  bool press(std::string_view document, Role role, std::string_view name,
             Seconds timeout = kTestDeadline);
  bool focus(std::string_view document, Role role, std::string_view name,
             Seconds timeout = kTestDeadline);
  // Waits until the element of that role and name has the keyboard focus.
  bool wait_focused(std::string_view document, Role role, std::string_view name,
                    Seconds timeout = kTestDeadline);
  // Whether the element of that role and name is checked (a switch, a check box), found as
  // assistive technology finds it; nullopt when the document has none.
  std::optional<bool> checked(std::string_view document, Role role, std::string_view name);
  // The name of the item chosen in the combo box of that name (a select), found as assistive
  // technology finds it; nullopt when the document has no such box or nothing is chosen.
  std::optional<std::string> chosen(std::string_view document, std::string_view name);
  // The program's own message windows (not pages) on screen: their texts and buttons, one per
  // line; empty when none is shown.
  std::string notice_text();
  // Presses the button of that name in such a window.
  bool press_notice_button(std::string_view name, Seconds timeout = kTestDeadline);
  // All text the document shows (names and text of its elements, one per line); empty when
  // no such window is on screen.
  std::string text(std::string_view document);
  bool wait_text(std::string_view document, std::string_view needle,
                 Seconds timeout = kTestDeadline);
  bool wait_no_text(std::string_view document, std::string_view needle,
                    Seconds timeout = kTestDeadline);
  // Whether a window with that document title is shown.
  bool showing(std::string_view document);
  bool wait_showing(std::string_view document, bool shown, Seconds timeout = kTestDeadline);
  // Whether the window of that document is the active one (the desktop gave it the keyboard).
  bool active(std::string_view document);
  // The log the program wrote on stdout and stderr.
  std::string log() const;
  // Where each of its threads stands (gdb's backtraces), for a program that should have ended
  // and still runs; the kernel's wait channel of each thread where gdb is missing.
  std::string stacks() const;

 private:
  Desktop& desktop_;
  ProgramOptions options_;
  pid_t pid_ = 0;
  std::optional<int> status_;
  std::filesystem::path log_;
};

// Polls `done` until it holds or the timeout (by default the test's deadline) passes, running
// the thread's default GLib loop in between.
bool eventually(const std::function<bool()>& done, Seconds timeout = kTestDeadline);

// The text of the shown document titled `document` in process `pid`, in order, as assistive
// technology reads it: each element's text with the objects it holds (links, pictures, nested
// blocks) read in their places, or, without `objects`, left out (a few calls for each element
// instead of a few for each link). Empty when no such document is on screen. A process cannot
// read its own tree this way while its GUI thread waits: run it from another process
// (tests/e2e/accessible_text).
std::string accessible_text(pid_t pid, std::string_view document, bool objects = true);

// The processes a process started (its children), as the kernel lists them.
std::vector<pid_t> child_processes(pid_t pid);
// The engine's page processes among a program's children (named "WebKitWebProcess").
std::vector<pid_t> page_processes(pid_t program);
// The threads a process runs; 0 once it has gone.
std::size_t thread_count(pid_t pid);
// Whether a process has ended: it is no longer there, or only waits to be reaped.
bool process_gone(pid_t pid);

// A process held stopped (SIGSTOP) until it is let go or the holder goes.
class HeldProcess {
 public:
  explicit HeldProcess(pid_t pid = 0) : pid_(pid) {}
  ~HeldProcess() { let_go(); }
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;
  HeldProcess(HeldProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = 0; }
  pid_t pid() const { return pid_; }
  void let_go();

 private:
  pid_t pid_ = 0;
};
// The page process that comes under `program` in place of `dead` (killed by the caller), held
// stopped once past its start and as early as can be, before it has loaded its page: a process
// that dies before it has handed itself over to the program takes the program down. `at_once`:
// held as soon as it is there, before that. Holds nothing (pid 0) when none comes before the
// test's deadline.
HeldProcess hold_next_page_process(pid_t program, pid_t dead, bool at_once = false);

// A setting as the program saved it in its settings file under the user's home `home`; null
// when it is not there.
Json saved_setting(const std::filesystem::path& home, std::string_view key);

// Whether `name` has an owner on the session bus.
bool bus_name_owned(const char* name);

// What a Wayland road's private session lacks and a desktop has: an unlocked keyring on the
// session bus, and a sound server of the test's own with a speaker (whose monitor is the other
// side's voice) and a microphone. Its socket is in a folder of the test's own: the session's
// runtime folder belongs to the compositor's user.
//
//   ASSERT_EQ(RoadServices::data_dir_outside_home(), "");
//   ASSERT_TRUE(road.start_keyring());
//   ASSERT_TRUE(road.start_sound()) << road.pactl({"info"});
class RoadServices {
 public:
  RoadServices() = default;
  RoadServices(const RoadServices&) = delete;
  RoadServices& operator=(const RoadServices&) = delete;

  // The first of XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME that is set outside HOME, as
  // "NAME=value"; empty when none is. The keyring keeps its files under the data directory: the
  // caller's session (whose keyring daemon has those files open) must not be reached through it.
  static std::string data_dir_outside_home();
  // Starts the keyring; whether it owns its name on the bus before the deadline.
  bool start_keyring();
  // Starts the sound server; whether it answers before the deadline. Then the speaker and the
  // microphone are its defaults.
  bool start_sound();

  // "PULSE_SERVER=<its socket>", for the programs that play into it or record from it.
  std::string pulse_env() const { return "PULSE_SERVER=" + pulse_server_; }
  std::string pactl(std::vector<std::string> args) const;
  // Whether a client records from the sound server: our capture of the other side while it
  // runs (the microphone's remapping is the server's own).
  bool capturing() const;

 private:
  TempDir pulse_dir_;
  std::string pulse_server_;
  std::unique_ptr<Background> keyring_;
  std::unique_ptr<Background> pulse_;
};

}  // namespace vantrelo::testing
