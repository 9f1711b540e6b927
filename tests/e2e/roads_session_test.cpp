// End-to-end roads through the real program, as a user takes them: the built program on an X
// server of the test's own, driven by real keys and clicks, against the try-it back end served
// in this process. What each road checks comes from outside the program: the requests the back
// end received, the files on disk, what the windows show, and a picture of each main screen in
// build/test-output/test_e2e_roads/.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "capture/quadrants.hpp"
#include "convo/files.hpp"
#include "convo/messages.hpp"
#include "convo/service.hpp"
#include "e2e/desktop.hpp"
#include "e2e/file_drag.hpp"
#include "e2e/screen_picture.hpp"
#include "fake_backend/try_backend.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "tray/panel_bus.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace vantrelo::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSetup = "Vantrelo: Setup";
constexpr std::string_view kOverlay = "Vantrelo";
constexpr std::string_view kEmail = "ada@example.com";
constexpr std::string_view kEndSession = "End session, stops listening and the microphone";

// The X11 windows the window manager manages for the program (its client list).
std::vector<std::string> managed_windows(const std::string& display, pid_t pid) {
  std::vector<std::string> out;
  std::string list = output_of({"xprop", "-root", "_NET_CLIENT_LIST"}, {"DISPLAY=" + display});
  for (std::size_t at = list.find("0x"); at != std::string::npos; at = list.find("0x", at + 2)) {
    std::string id = list.substr(at, list.find_first_of(", \n", at) - at);
    std::string owner = output_of({"xprop", "-id", id, "_NET_WM_PID"}, {"DISPLAY=" + display});
    if (owner.find("= " + std::to_string(pid)) != std::string::npos) out.push_back(id);
  }
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    if (at > from) lines.push_back(text.substr(from, at - from));
  if (from < text.size()) lines.push_back(text.substr(from));
  return lines;
}

// The program's windows shown on the display that are titled like its windows.
std::vector<std::string> shown_windows(const std::string& display, pid_t pid) {
  return split_lines(output_of(
      {"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^Vantrelo$"},
      {"DISPLAY=" + display}));
}

// The program's one window shown on the display (the bar during a session) where the X server
// has it; nullopt unless exactly one is shown.
std::optional<Box> shown_window(const std::string& display, pid_t pid) {
  const std::vector<std::string> ids = shown_windows(display, pid);
  if (ids.size() != 1) return std::nullopt;
  return window_box(display, ids[0]);
}

std::string describe(const std::optional<Box>& box) {
  if (!box) return "none";
  return std::to_string(box->width) + "x" + std::to_string(box->height) + " at " +
         std::to_string(box->x) + "," + std::to_string(box->y);
}

class Roads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desk_.ok()) << "no X server of our own";
    serve_try_backend(backend_, {});
  }

  Program& start() {
    app_.reset();
    app_ = std::make_unique<Program>(
        desk_, ProgramOptions{.server_url = backend_.base_url(), .home = home_.path()});
    return *app_;
  }

  // A picture of the screen, named after the road; its path.
  fs::path shot(std::string_view name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A parameterised test's name holds a "/".
    std::string test = info->name();
    std::replace(test.begin(), test.end(), '/', '-');
    fs::path png = desk_.picture(test + "-" + std::string(name));
    EXPECT_FALSE(png.empty()) << name;
    return png;
  }

  // Said by a failed check only: what the window shows, the log, the program's X windows and
  // where each of its threads stands.
  std::string screen(std::string_view document) {
    std::string windows;
    for (const std::string& id : split_lines(output_of(
             {"xdotool", "search", "--all", "--pid", std::to_string(app_->pid()), "--name", ""},
             {"DISPLAY=" + desk_.display()})))
      for (const std::string& line :
           split_lines(output_of({"xwininfo", "-id", id}, {"DISPLAY=" + desk_.display()})))
        for (const char* kept : {"Window id", "Absolute", "Width", "Height", "Map State"})
          if (line.find(kept) != std::string::npos) windows += line + "\n";
    return "\n--- what the window shows:\n" + app_->text(document) + "--- program log:\n" +
           app_->log() + "--- its X windows:\n" + windows + app_->stacks();
  }

  // For a program that should have ended: whether its setup window is still there (the click
  // never reached it) or gone (its end stalls), what it shows, its log and its threads.
  std::string still_running() {
    shot("still-running");
    return std::string(app_->showing(kSetup) ? "; the setup window is still shown"
                                             : "; no setup window is shown") +
           screen(kSetup);
  }

  void click(std::string_view document, Role role, std::string_view name) {
    auto element = app_->wait_element(document, role, name);
    ASSERT_TRUE(element) << "no " << name << screen(document);
    ASSERT_TRUE(desk_.click(*element));
  }

  // Clicks a field and waits until it has the keyboard focus: on a busy machine keys typed
  // before that went to the field the focus was still in.
  void click_into(std::string_view document, Role role, std::string_view name) {
    ASSERT_NO_FATAL_FAILURE(click(document, role, name));
    ASSERT_TRUE(app_->wait_focused(document, role, name)) << screen(document);
  }

  // `logins_before`: the sign-ins the back end had before this one.
  void sign_in(std::size_t logins_before = 0) {
    ASSERT_TRUE(app_->wait_element(kSetup, Role::kEntry, "EMAIL")) << screen(kSetup);
    shot("first-start");
    ASSERT_NO_FATAL_FAILURE(click_into(kSetup, Role::kEntry, "EMAIL"));
    desk_.type(kEmail);
    // The whole address is in its field before the pointer moves on: on a busy machine the
    // click on the next field could otherwise overtake the last keys.
    ASSERT_TRUE(app_->wait_text(kSetup, "EMAIL " + std::string(kEmail))) << screen(kSetup);
    ASSERT_NO_FATAL_FAILURE(click_into(kSetup, Role::kPasswordText, "PASSWORD"));
    desk_.type("correct horse");
    desk_.key("Return");
    ASSERT_TRUE(app_->wait_element(kSetup, Role::kPushButton, "Start Vantrelo")) << screen(kSetup);
    // After an earlier sign-in the status line may still say what it said then; the models are
    // listed all the same.
    ASSERT_TRUE(app_->wait_text(
        kSetup, logins_before == 0 ? "Connected: 3 models available." : "echo-large"))
        << screen(kSetup);
    auto logins = backend_.requests_to("/v1/login");
    ASSERT_EQ(logins.size(), logins_before + 1);
    EXPECT_EQ(json_string_or_empty(*logins.back().json(), "email"), kEmail);
  }

  // Picks the model (empty: keeps the default), presses Start and opens the answer panel.
  void start_session(std::string_view model) {
    if (!model.empty()) click(kSetup, Role::kPushButton, model);
    click(kSetup, Role::kPushButton, "Start Vantrelo");
    ASSERT_TRUE(app_->wait_showing(kOverlay, true)) << screen(kSetup);
    EXPECT_TRUE(app_->wait_showing(kSetup, false));
    ASSERT_NO_FATAL_FAILURE(open_panel());
  }

  // Opens the bar's panel, which holds the composer, where it is closed: a new bar starts
  // collapsed, and a bar shown again for the next session is as the last one left it. Whether
  // it is open is read from the page's tree, not from the screen: just after the bar is shown
  // again its elements have no place for a moment, and an open panel taken for a closed one
  // would be closed by the click (as would one taken for closed when a read of the tree failed).
  void open_panel() {
    std::optional<bool> open;
    ASSERT_TRUE(eventually([&] {
      return app_->holds(kOverlay, Role::kPushButton, "Expand/collapse assistant").value_or(false) &&
             (open = app_->holds(kOverlay, Role::kEntry, "")).has_value();
    })) << "the bar's tree could not be read" << screen(kOverlay);
    if (!*open) click(kOverlay, Role::kPushButton, "Expand/collapse assistant");
    ASSERT_TRUE(app_->wait_element(kOverlay, Role::kEntry, "")) << screen(kOverlay);
  }

  void ask(std::string_view question) {
    ASSERT_NO_FATAL_FAILURE(click_into(kOverlay, Role::kEntry, ""));
    desk_.type(question);
    desk_.key("Return");
  }

  fs::path conversations_dir() const {
    return home_.path() / "data" / "app.vantrelo.desktop" / "conversations";
  }
  // The stored conversations, opened with the storage key from the keyring.
  std::vector<Json> stored_conversations() const {
    std::vector<Json> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(conversations_dir(), ec)) {
      if (entry.path().extension() != ".json" || entry.path().filename() == "index.json") continue;
      if (auto record = read_sealed_json(entry.path())) out.push_back(*record);
    }
    return out;
  }

  // The program's tray item as the panel knows it (its bus name) and the path of its menu; an
  // empty path when it has not registered before the deadline.
  std::pair<std::string, std::string> tray_menu(PanelBus& panel) {
    std::string item;
    eventually([&] {
      for (const auto& r : panel.registrations()) {
        Variant pid =
            panel.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetConnectionUnixProcessID", g_variant_new("(s)", r.sender.c_str()));
        guint32 p = 0;
        if (pid) g_variant_get(pid.v, "(u)", &p);
        if (static_cast<pid_t>(p) == app_->pid()) item = r.sender;
      }
      return !item.empty();
    });
    if (item.empty()) return {};
    Variant menu_path =
        panel.property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu");
    if (!menu_path) return {item, ""};
    return {item, g_variant_get_string(menu_path.v, nullptr)};
  }

  // The tray menu's status line as the panel reads it ("Idle ...", "Listening ...",
  // "Recording ..."); empty when there is none.
  std::string tray_status(PanelBus& panel, const std::string& item, const std::string& path) {
    for (const auto& e : panel.menu_layout(item, path))
      for (const char* state : {"Idle", "Listening", "Recording"})
        if (e.label.rfind(state, 0) == 0) return e.label;
    return {};
  }
  // The id of the tray menu's item of that label; -1 when there is none.
  int tray_item_id(PanelBus& panel, const std::string& item, const std::string& path,
                   std::string_view label) {
    for (const auto& e : panel.menu_layout(item, path))
      if (e.label == label) return e.id;
    return -1;
  }

  // openbox on the test's display, until the road ends (before the program is stopped); whether
  // it manages the display before the deadline.
  bool start_openbox() {
    wm_ = std::make_unique<Background>(std::vector<std::string>{"openbox", "--sm-disable"},
                                       std::vector<std::string>{"DISPLAY=" + desk_.display()});
    return eventually([&] {
      return output_of({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"},
                       {"DISPLAY=" + desk_.display()})
                 .find("window id") != std::string::npos;
    });
  }
  // The one window the window manager manages for the process, once it does; empty if it never
  // does before the deadline.
  std::string managed_window_of(pid_t pid) {
    std::string found;
    eventually([&] {
      auto windows = managed_windows(desk_.display(), pid);
      if (windows.size() == 1) found = windows[0];
      return !found.empty();
    });
    return found;
  }
  // The bar: the program's one window the window manager manages.
  std::string managed_bar() { return managed_window_of(app_->pid()); }
  // Under openbox, a session's bar, and a full-screen window of another program opened after
  // it, which takes the keyboard.
  void bar_and_cover_under_openbox(std::string& bar, std::unique_ptr<Background>& cover) {
    ASSERT_TRUE(start_openbox()) << "openbox did not start";
    start();
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_NO_FATAL_FAILURE(start_session(""));
    bar = managed_bar();
    ASSERT_FALSE(bar.empty()) << "the bar is not the program's one window";
    cover = open_cover();
    ASSERT_TRUE(eventually([&] { return cover_has_keyboard(); }))
        << "the cover never had the keyboard";
  }

  // Another program's full-screen window (tests/e2e/cover_window.cpp), opened now: it takes the
  // keyboard and notes in the road's cover-focus.log each time it gains or loses it.
  std::unique_ptr<Background> open_cover() {
    return std::make_unique<Background>(
        std::vector<std::string>{
            (fs::path(std::getenv("VANTRELO_BINARY_DIR")) / "tests/e2e/cover_window").string(),
            cover_focus_log().string()},
        std::vector<std::string>{"DISPLAY=" + desk_.display()});
  }
  fs::path cover_focus_log() const { return home_.path() / "cover-focus.log"; }
  bool cover_has_keyboard() const {
    std::string log = read_file(cover_focus_log());
    return log.size() >= 3 && log.compare(log.size() - 3, 3, "in\n") == 0;
  }

  Desktop desk_;
  FakeBackend backend_;
  TempDir home_;
  std::unique_ptr<Program> app_;
  std::unique_ptr<Background> wm_;  // after app_: it goes first
};

// First start -> sign in -> pick a model -> Start -> a question -> the streamed answer -> End ->
// the setup page returns -> the conversation reopened from history.
TEST_F(Roads, SignInAskEndAndReopenFromHistory) {
  start();
  sign_in();
  shot("signed-in");

  start_session("echo-large");
  shot("overlay-started");
  ask("What is a binary heap?");
  ASSERT_TRUE(app_->wait_text(kOverlay, "You asked: What is a binary heap?")) << screen(kOverlay);
  ASSERT_TRUE(app_->wait_text(kOverlay, "No AI was asked")) << screen(kOverlay);
  EXPECT_NE(app_->text(kOverlay).find("model echo-large"), std::string::npos);
  shot("answer");
  auto asks = backend_.requests_to("/v1/ask");
  ASSERT_EQ(asks.size(), 1u);
  const Json body = asks[0].json().value_or(Json());
  EXPECT_EQ(json_string_or_empty(body, "question"), "What is a binary heap?");
  EXPECT_EQ(json_string_or_empty(body, "model"), "echo-large");
  EXPECT_EQ(asks[0].header("authorization").value_or(""), "Bearer dev-token");

  click(kOverlay, Role::kPushButton, kEndSession);
  ASSERT_TRUE(app_->wait_showing(kSetup, true)) << screen(kOverlay);
  EXPECT_TRUE(app_->wait_showing(kOverlay, false));
  EXPECT_TRUE(app_->wait_text(kSetup, "Session ended.")) << screen(kSetup);
  shot("setup-returns");

  // The stored conversation holds the question and the whole answer.
  auto stored = stored_conversations();
  ASSERT_EQ(stored.size(), 1u);
  const Json* messages = json_array(stored[0], "messages");
  ASSERT_TRUE(messages && messages->size() == 2u) << dump_compact(stored[0]);
  EXPECT_EQ(json_string_or_empty((*messages)[0], "content"), "What is a binary heap?");
  EXPECT_NE(
      json_string_or_empty((*messages)[1], "content").find("You asked: What is a binary heap?"),
      std::string::npos);

  // Start again on the history: the old conversation is listed and opens.
  click(kSetup, Role::kRadioButton, "History");
  click(kSetup, Role::kPushButton, "Start Vantrelo");
  ASSERT_TRUE(app_->wait_showing(kOverlay, true)) << screen(kSetup);
  ASSERT_TRUE(app_->wait_element(kOverlay, Role::kPushButton, "Open What is a binary heap?"))
      << screen(kOverlay);
  EXPECT_EQ(app_->text(kOverlay).find("You asked:"), std::string::npos) << "a new chat is empty";
  shot("history");
  click(kOverlay, Role::kPushButton, "Open What is a binary heap?");
  ASSERT_TRUE(app_->wait_text(kOverlay, "You asked: What is a binary heap?")) << screen(kOverlay);
  shot("reopened-from-history");
  EXPECT_EQ(backend_.requests_to("/v1/ask").size(), 1u) << "reopening asks nothing";
}

// An answer under way when the user quits from the tray is kept as "interrupted"; the second
// start finds the conversation (sealed under the keyring's key) and the sign-in.
TEST_F(Roads, QuitDuringAnAnswerAndStartAgain) {
  // A desktop panel: the tray icon registers with it and its menu is clicked through it.
  PanelBus panel;
  panel.start_watcher();
  // An answer that streams its first words and then waits.
  backend_.on("POST", "/v1/ask",
              Reply::stream()
                  .write(sse_line(Json{{"type", "chunk"}, {"text", "Tries share "}}))
                  .pause(Millis(300))
                  .write(sse_line(Json{{"type", "chunk"}, {"text", "their prefixes"}}))
                  .hold());
  start();
  sign_in();
  start_session("");
  ask("How do tries store words?");
  ASSERT_TRUE(app_->wait_text(kOverlay, "Tries share their prefixes")) << screen(kOverlay);
  shot("answer-under-way");

  // Quit from the tray menu, as the user would.
  const auto [item, path] = tray_menu(panel);
  ASSERT_FALSE(path.empty()) << "the tray icon never registered, or has no menu";
  int quit_id = -1;
  for (const auto& e : panel.menu_layout(item, path))
    if (e.label == "Quit Vantrelo") quit_id = e.id;
  ASSERT_GE(quit_id, 0);
  ASSERT_TRUE(panel.menu_click(item, path, quit_id));
  auto code = app_->wait_exit(Seconds(20));
  ASSERT_TRUE(code) << "still running after Quit" << app_->log();
  EXPECT_EQ(*code, 0) << app_->log();

  // On disk: the partial answer, marked interrupted, sealed (no question in the clear).
  auto stored = stored_conversations();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(json_string_or_empty(stored[0], "status"), "interrupted") << dump_compact(stored[0]);
  const Json* messages = json_array(stored[0], "messages");
  ASSERT_TRUE(messages && messages->size() == 2u) << dump_compact(stored[0]);
  EXPECT_EQ(json_string_or_empty((*messages)[1], "content"), "Tries share their prefixes");
  EXPECT_EQ(json_string_or_empty((*messages)[1], "status"), "interrupted");
  for (const auto& entry : fs::directory_iterator(conversations_dir()))
    EXPECT_EQ(read_file(entry.path()).find("How do tries store words?"), std::string::npos)
        << entry.path();

  // The second start: signed in already, and the conversation is there to continue.
  backend_.on("POST", "/v1/ask", [](const RecordedRequest&) { return Reply::json(500, {}); });
  start();
  ASSERT_TRUE(app_->wait_element(kSetup, Role::kPushButton, "Start Vantrelo")) << screen(kSetup);
  EXPECT_FALSE(app_->find(kSetup, Role::kEntry, "EMAIL"));
  click(kSetup, Role::kRadioButton, "Continue");
  ASSERT_TRUE(app_->wait_text(kSetup, "Continuing \u201cHow do tries store words?\u201d"))
      << screen(kSetup);
  shot("second-start");
  click(kSetup, Role::kPushButton, "Start Vantrelo");
  ASSERT_TRUE(app_->wait_showing(kOverlay, true)) << screen(kSetup);
  ASSERT_NO_FATAL_FAILURE(open_panel());
  ASSERT_TRUE(app_->wait_text(kOverlay, "Tries share their prefixes")) << screen(kOverlay);
  EXPECT_TRUE(app_->wait_text(kOverlay, "How do tries store words?"));
  shot("continued-after-restart");
}

// A conversation of many answers reopened from history: assistive technology reads every
// message's text, those out of view as well as those on screen.
TEST_F(Roads, EveryMessageOfALongConversationIsReadFromHistory) {
  constexpr int kAnswers = 24;
  auto question = [](int i) { return "Question number " + std::to_string(i) + "."; };
  auto answer = [](int i) { return "Answer number " + std::to_string(i) + "."; };
  {
    // Stored as the program stores it, under the keyring's key.
    ConversationService store(std::make_shared<ConversationFiles>(conversations_dir()), nullptr);
    auto made = store.create_conversation("general");
    ASSERT_TRUE(made.ok());
    const std::string id = (*made)["id"];
    ASSERT_TRUE(append_message(store.files(), id,
                               Json{{"role", "user"}, {"content", question(1)}, {"id", "q1"}})
                    .ok());
    auto record = load_conversation(store.files(), id);
    ASSERT_TRUE(record.has_value());
    for (int i = 1; i <= kAnswers; ++i) {
      const std::string n = std::to_string(i);
      if (i > 1)
        (*record)["messages"].push_back(
            Json{{"role", "user"}, {"content", question(i)}, {"id", "q" + n}});
      (*record)["messages"].push_back(
          Json{{"role", "ai"},
               {"content", answer(i) + " Keep a **min-heap** of size k.\n\n- time `O(n log k)`"},
               {"id", "a" + n},
               {"status", "complete"}});
    }
    std::lock_guard guard(store.files().lock);
    auto path = conversation_file_path(store.files(), id);
    ASSERT_TRUE(path.ok());
    ASSERT_TRUE(write_sealed_json(*path, *record).ok());
  }
  start();
  sign_in();
  click(kSetup, Role::kRadioButton, "History");
  click(kSetup, Role::kPushButton, "Start Vantrelo");
  ASSERT_TRUE(app_->wait_showing(kOverlay, true)) << screen(kSetup);
  click(kOverlay, Role::kPushButton, "Open " + question(1));
  ASSERT_TRUE(app_->wait_text(kOverlay, answer(kAnswers))) << screen(kOverlay);
  shot("long-conversation");
  std::vector<std::string> missing;
  eventually([&] {
    const std::string shown = app_->text(kOverlay);
    missing.clear();
    for (int i = 1; i <= kAnswers; ++i)
      for (const std::string& line : {question(i), answer(i)})
        if (shown.find(line) == std::string::npos) missing.push_back(line);
    return missing.empty();
  });
  EXPECT_EQ(missing, std::vector<std::string>{}) << screen(kOverlay);
}

// A window's _NET_WM_STATE as the window manager keeps it.
std::string wm_state(const std::string& display, const std::string& id) {
  return output_of({"xprop", "-id", id, "_NET_WM_STATE"}, {"DISPLAY=" + display});
}

// Without any tray (no StatusNotifierWatcher, no XEmbed tray) under a window manager: Close
// quits outside a session rather than leave the program out of reach; during one, the bar's
// Hide minimises it into the taskbar, a second launch brings it back, and End, then Close, quit.
TEST_F(Roads, NoTrayCloseSecondLaunchThenQuit) {
  ASSERT_TRUE(start_openbox()) << "openbox did not start";
  start();
  sign_in();
  click(kSetup, Role::kPushButton, "Close");
  auto closed = app_->wait_exit();
  ASSERT_TRUE(closed) << "Close left the program running with no tray to come back through"
                      << still_running();
  EXPECT_EQ(*closed, 0);

  start();
  ASSERT_TRUE(app_->wait_element(kSetup, Role::kPushButton, "Start Vantrelo")) << screen(kSetup);
  start_session("");
  const std::string bar = managed_bar();
  ASSERT_FALSE(bar.empty()) << "the bar is not the program's one window";
  EXPECT_NE(wm_state(desk_.display(), bar).find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos);
  shot("bar");

  click(kOverlay, Role::kPushButton, "Hide");
  ASSERT_TRUE(eventually([&] {
    std::string state = wm_state(desk_.display(), bar);
    return state.find("_NET_WM_STATE_HIDDEN") != std::string::npos &&
           state.find("_NET_WM_STATE_SKIP_TASKBAR") == std::string::npos;
  })) << "not minimised into the taskbar: "
      << wm_state(desk_.display(), bar);
  shot("minimised");

  // The user starts the program again, from the desktop's menu.
  Program again(desk_, ProgramOptions{.server_url = backend_.base_url(), .home = home_.path()});
  auto handed_over = again.wait_exit();
  ASSERT_TRUE(handed_over) << "the second launch did not end";
  EXPECT_EQ(*handed_over, 0);
  ASSERT_TRUE(eventually([&] {
    std::string state = wm_state(desk_.display(), bar);
    return state.find("_NET_WM_STATE_HIDDEN") == std::string::npos &&
           state.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos &&
           state.find("_NET_WM_STATE_ABOVE") != std::string::npos;
  })) << "the bar did not come back on top: "
      << wm_state(desk_.display(), bar);
  EXPECT_TRUE(app_->showing(kOverlay));
  EXPECT_FALSE(app_->showing(kSetup)) << "the setup window came instead of the bar";
  shot("back");

  click(kOverlay, Role::kPushButton, kEndSession);
  ASSERT_TRUE(app_->wait_showing(kSetup, true)) << screen(kOverlay);
  // Its page has started (a press before its script ran reaches nothing).
  ASSERT_TRUE(app_->wait_element(kSetup, Role::kPushButton, "Start Vantrelo")) << screen(kSetup);
  click(kSetup, Role::kPushButton, "Close");
  auto quit = app_->wait_exit();
  ASSERT_TRUE(quit) << "still running after Close" << still_running();
  EXPECT_EQ(*quit, 0);
}

// Under openbox, whose focused full-screen window lies over every window kept above: the bar
// stays over a full-screen window of another program that has the keyboard, and leaves it the
// keyboard; once that window has gone, the bar belongs to no other window again.
TEST_F(Roads, TheBarStaysAboveAFocusedFullScreenWindow) {
  std::string bar;
  std::unique_ptr<Background> cover;
  ASSERT_NO_FATAL_FAILURE(bar_and_cover_under_openbox(bar, cover));
  const auto cover_has_keyboard = [&] { return this->cover_has_keyboard(); };

  // The bar over it, as the window manager stacks them and on the screen.
  constexpr unsigned kCoverColour = 0xff00ff;
  fs::path png;
  std::optional<Box> drawn;
  ASSERT_TRUE(eventually([&] {
    png = desk_.picture("TheBarStaysAboveAFocusedFullScreenWindow-above-full-screen");
    return pixel_at(png, 5, 5) == kCoverColour && (drawn = drawn_box(png, kCoverColour));
  })) << "no bar over the full-screen window: "
      << output_of({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}, {"DISPLAY=" + desk_.display()});
  EXPECT_GE(drawn->width, 700);
  const std::string stacking =
      output_of({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}, {"DISPLAY=" + desk_.display()});
  EXPECT_EQ(stacking.substr(stacking.find_last_of(' ') + 1, bar.size()), bar) << stacking;
  // The keyboard stays with the full-screen window.
  EXPECT_TRUE(cover_has_keyboard());
  EXPECT_NE(wm_state(desk_.display(), bar).find("_NET_WM_STATE_ABOVE"), std::string::npos);

  // The full-screen window ends: the bar belongs to no window of another program any more.
  cover.reset();
  EXPECT_TRUE(eventually([&] {
    return output_of({"xprop", "-id", bar, "WM_TRANSIENT_FOR"}, {"DISPLAY=" + desk_.display()})
               .find("not found") != std::string::npos;
  })) << output_of({"xprop", "-id", bar, "WM_TRANSIENT_FOR"}, {"DISPLAY=" + desk_.display()});
  EXPECT_TRUE(app_->showing(kOverlay));

  // Another one, minimised: the window manager takes along what belongs to it, but the bar
  // stays on the screen.
  std::remove(cover_focus_log().c_str());
  cover = open_cover();
  ASSERT_TRUE(eventually(cover_has_keyboard)) << "the second cover never had the keyboard";
  ASSERT_TRUE(eventually([&] {
    return output_of({"xprop", "-id", bar, "WM_TRANSIENT_FOR"}, {"DISPLAY=" + desk_.display()})
               .find("window id") != std::string::npos;
  }));
  ASSERT_EQ(
      run_program({"xdotool", "getactivewindow", "windowminimize"}, {"DISPLAY=" + desk_.display()}),
      0);
  // Once the bar has let go of it (after the window manager minimised both), it is shown.
  EXPECT_TRUE(eventually([&] {
    std::string state = wm_state(desk_.display(), bar);
    return !cover_has_keyboard() &&
           output_of({"xprop", "-id", bar, "WM_TRANSIENT_FOR"}, {"DISPLAY=" + desk_.display()})
                   .find("not found") != std::string::npos &&
           state.find("_NET_WM_STATE_HIDDEN") == std::string::npos &&
           state.find("_NET_WM_STATE_ABOVE") != std::string::npos;
  })) << wm_state(desk_.display(), bar);
  EXPECT_TRUE(app_->showing(kOverlay));
  shot("after-minimised-cover");
}

// Under openbox without a tray, whose minimise of a window takes along the window it belongs
// to: the bar lies over another program's active full-screen window (a meeting, say). Hiding
// the bar, by Ctrl+Shift+H or by its Hide, leaves that window on the screen with the keyboard;
// the second Ctrl+Shift+H brings the bar back over that window, which keeps the keyboard.
TEST_F(Roads, HidingTheBarLeavesAFullScreenWindowAsItWas) {
  std::string bar;
  std::unique_ptr<Background> cover;
  ASSERT_NO_FATAL_FAILURE(bar_and_cover_under_openbox(bar, cover));
  const auto keyboard_on_cover = [&] { return cover_has_keyboard(); };
  const std::string cover_id = managed_window_of(cover->pid());
  ASSERT_FALSE(cover_id.empty());
  const auto bar_on_top = [&] {
    std::string stacking =
        output_of({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}, {"DISPLAY=" + desk_.display()});
    return stacking.substr(stacking.find_last_of(' ') + 1, bar.size()) == bar;
  };
  const auto bar_over_cover = [&] {
    return bar_on_top() &&
           output_of({"xprop", "-id", bar, "WM_TRANSIENT_FOR"}, {"DISPLAY=" + desk_.display()})
                   .find(cover_id) != std::string::npos;
  };
  ASSERT_TRUE(eventually(bar_over_cover)) << "the bar never lay over the full-screen window";
  const auto bar_minimised = [&] {
    return wm_state(desk_.display(), bar).find("_NET_WM_STATE_HIDDEN") != std::string::npos;
  };
  // Read once the bar's minimise is done: the window manager minimises the two at once.
  const auto cover_on_screen = [&]() -> ::testing::AssertionResult {
    const std::string icccm =
        output_of({"xprop", "-id", cover_id, "WM_STATE"}, {"DISPLAY=" + desk_.display()});
    const std::string ewmh = wm_state(desk_.display(), cover_id);
    if (icccm.find("window state: Normal") == std::string::npos ||
        ewmh.find("_NET_WM_STATE_HIDDEN") != std::string::npos)
      return ::testing::AssertionFailure() << "the cover was minimised: " << icccm << ewmh;
    return ::testing::AssertionSuccess();
  };

  desk_.key("ctrl+shift+h");
  ASSERT_TRUE(eventually(bar_minimised)) << wm_state(desk_.display(), bar);
  EXPECT_TRUE(cover_on_screen()) << "after Ctrl+Shift+H";
  EXPECT_TRUE(eventually(keyboard_on_cover)) << read_file(cover_focus_log());
  shot("bar-hidden-by-shortcut");

  // The bar comes back over the meeting, which keeps the keyboard: read from the X server once
  // the window manager has stacked the bar over it, so done with bringing the bar back.
  desk_.key("ctrl+shift+h");
  EXPECT_TRUE(eventually([&] { return !bar_minimised() && bar_over_cover(); }))
      << "the bar did not come back over the full-screen window: " << wm_state(desk_.display(), bar)
      << output_of({"xprop", "-id", bar, "WM_TRANSIENT_FOR"}, {"DISPLAY=" + desk_.display()});
  EXPECT_TRUE(cover_on_screen()) << "after the second Ctrl+Shift+H";
  const std::string keyboard =
      output_of({"xdotool", "getwindowfocus"}, {"DISPLAY=" + desk_.display()});
  EXPECT_EQ(std::strtoul(keyboard.c_str(), nullptr, 10), std::stoul(cover_id, nullptr, 16))
      << "the keyboard went to " << keyboard << read_file(cover_focus_log());
  EXPECT_TRUE(eventually(keyboard_on_cover)) << read_file(cover_focus_log());
  shot("bar-back");

  click(kOverlay, Role::kPushButton, "Hide");
  ASSERT_TRUE(eventually(bar_minimised)) << wm_state(desk_.display(), bar);
  EXPECT_TRUE(cover_on_screen()) << "after the bar's Hide";
  EXPECT_TRUE(eventually(keyboard_on_cover)) << read_file(cover_focus_log());
  shot("bar-hidden-by-its-button");
}

// The desktop ends the program (at log-out, or a terminal's Ctrl+C): at once, with status
// 128 + the signal.
TEST_F(Roads, SignalsEndTheProgram) {
  for (int signal : {SIGTERM, SIGINT}) {
    start();
    ASSERT_TRUE(app_->wait_element(kSetup, Role::kEntry, "EMAIL")) << screen(kSetup);
    kill(app_->pid(), signal);
    auto code = app_->wait_exit();
    ASSERT_TRUE(code) << "still running after signal " << signal << app_->log();
    EXPECT_EQ(*code, 128 + signal);
  }
}

// "Start with system" on, and a FIFO where its entry goes: the start waited in the entry's
// open for ever, before any window. Whatever stands there (a FIFO, a link to a file of the
// user's) is replaced by the entry, and the program comes up.
TEST_F(Roads, WhateverStandsWhereTheStartEntryGoesTheProgramStarts) {
  const fs::path settings = home_.path() / "config" / "app.vantrelo.desktop";
  const fs::path entry = home_.path() / "config" / "autostart" / "vantrelo.desktop";
  const fs::path users_file = home_.path() / "mine.desktop";
  fs::create_directories(settings);
  fs::create_directories(entry.parent_path());
  write_file(settings / "vantrelo-config.json", R"({"startWithSystem":true})");
  write_file(users_file, "the user's own");
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link to a file of the user's");
    fs::remove(entry);
    if (fifo) {
      ASSERT_EQ(::mkfifo(entry.c_str(), 0644), 0);
    } else {
      fs::create_symlink(users_file, entry);
    }
    start();
    ASSERT_TRUE(app_->wait_element(kSetup, Role::kEntry, "EMAIL")) << screen(kSetup);
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
    EXPECT_TRUE(read_file(entry).starts_with("[Desktop Entry]\n")) << read_file(entry);
    EXPECT_EQ(read_file(users_file), "the user's own");
    app_.reset();
  }
}

// Another process holds the storage key's lock (one of ours at an unlock prompt): the setup
// page, which waits for the sealed sign-in to be read, stayed blank for as long as it was held.
// The lookup waits a while, then takes the lock in the cache folder instead and says so.
TEST_F(Roads, AKeyLockHeldElsewhereLeavesTheSetupPageBlankOnlyAWhile) {
  TempDir runtime;
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  const fs::path lock_path = runtime / "vantrelo-storage-key.lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // A sign-in sealed under some key: reading it needs the keyring's.
  const fs::path settings = home_.path() / "config" / "app.vantrelo.desktop";
  fs::create_directories(settings);
  write_file(settings / "vantrelo-token.enc",
             R"({"data":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIj","enc":true,"v":1})");
  app_ = std::make_unique<Program>(
      desk_, ProgramOptions{.server_url = backend_.base_url(),
                            .home = home_.path(),
                            .extra_env = {"XDG_RUNTIME_DIR=" + runtime.path().string()}});
  const bool shown = app_->wait_element(kSetup, Role::kEntry, "EMAIL").has_value();
  shot("setup-page");
  ::close(lock);
  ASSERT_TRUE(shown) << screen(kSetup);
  EXPECT_NE(app_->log().find("[secret] the storage key's lock " + lock_path.string()),
            std::string::npos)
      << app_->log();
}

// Listen: speech-like sound played to the speakers -> the heard row -> Ask -> the answer.
TEST_F(Roads, ListenHeardRowAsk) {
  start();
  sign_in();
  start_session("");
  // "Auto-listen" is on: the bar listens to the other side from the start.
  ASSERT_TRUE(backend_.wait_for_websocket(1, Millis(20000))) << screen(kOverlay);
  // Two seconds of a 200 Hz buzz (many harmonics, like a voice) and a pause, into the speakers.
  const std::string voice = (home_.path() / "voice.wav").string();
  ASSERT_EQ(run_program({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", voice, "synth", "2",
                         "sawtooth", "200", "vol", "0.5", "pad", "0", "1.5"},
                        {}),
            0);
  ASSERT_EQ(run_program({"paplay", "-d", "speaker", voice}, {}), 0);
  const std::string& heard = kHeardSentences[0];
  ASSERT_TRUE(app_->wait_text(kOverlay, heard)) << screen(kOverlay);
  shot("heard-row");
  click(kOverlay, Role::kPushButton, "Ask, put what was heard in the composer and send it");
  ASSERT_TRUE(app_->wait_text(kOverlay, "You asked: " + heard)) << screen(kOverlay);
  shot("heard-asked");
  auto asks = backend_.requests_to("/v1/ask");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_NE(json_string_or_empty(*asks[0].json(), "question").find(heard), std::string::npos);
  // What the speech socket got was the sound itself: 16-bit PCM frames.
  auto socket = backend_.wait_for_websocket(1);
  ASSERT_TRUE(socket);
  std::size_t pcm = 0;
  for (const auto& m : socket->messages())
    if (m.binary) pcm += m.data.size();
  EXPECT_GT(pcm, 32000u) << "less than a second of 16 kHz 16-bit sound";
}

// The capture shortcut -> the picture in the composer -> a question -> the back end receives it.
TEST_F(Roads, ScreenshotShortcutSendsThePicture) {
  start();
  sign_in();
  start_session("");
  desk_.key("ctrl+shift+s");
  ASSERT_TRUE(app_->wait_element(kOverlay, Role::kPushButton, "Remove attachment"))
      << screen(kOverlay) << screen(kSetup) << app_->showing(kOverlay) << app_->showing(kSetup);
  shot("picture-in-composer");
  ask("What is on my screen?");
  ASSERT_TRUE(app_->wait_text(kOverlay, "1 picture")) << screen(kOverlay);
  shot("picture-answer");
  auto asks = backend_.requests_to("/v1/ask");
  ASSERT_EQ(asks.size(), 1u);
  const Json body = asks[0].json().value_or(Json());
  const Json* images = json_array(body, "images");
  ASSERT_TRUE(images && images->size() == 1u) << asks[0].body.substr(0, 400);
}

// How the setup window was opened during a session, if it was.
enum class OpenSetup { kNot, kShortcut, kTray };

// A session's choices made in the bar: its mode and its model.
struct BarChoice {
  const char* mode_title;
  const char* mode;
  const char* model_option;  // as the bar's picker lists it
  const char* model;
  const char* model_note;  // how the setup page tells of the chosen model
  OpenSetup open;
};

// The mode and the model picked in the bar are what the setup page shows after End and what the
// next Start and its first question carry, whether or not a setup window was opened during the
// session (from the shortcut or the tray's menu): that page, still open at End, is not loaded
// again, and its Start sent what it had read before the session.
TEST_F(Roads, TheBarsModeAndModelOutliveEnd) {
  const std::vector<BarChoice> sessions = {
      {"Coding", "coding", "Echo large vision", "echo-large",
       "Capabilities reported by the provider.", OpenSetup::kNot},
      {"Meeting", "meeting", "Echo text only", "echo-text", "Tested live: this model rejected",
       OpenSetup::kShortcut},
      {"Interview", "interview", "Echo small vision", "echo-small",
       "Capabilities set by the administrator.", OpenSetup::kTray},
  };
  // A window manager keeps the bar above the setup window opened during the session.
  ASSERT_TRUE(start_openbox()) << "openbox did not start";
  PanelBus panel;
  panel.start_watcher();
  start();
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(start_session(""));
  int asked = 0;
  for (const BarChoice& row : sessions) {
    SCOPED_TRACE(row.mode);
    // The setup window first: its page reads the settings as they are before the bar's choice.
    if (row.open == OpenSetup::kShortcut) {
      ASSERT_TRUE(desk_.key("ctrl+shift+o"));
    } else if (row.open == OpenSetup::kTray) {
      auto [item, path] = tray_menu(panel);
      ASSERT_FALSE(path.empty()) << "the tray icon never registered, or has no menu";
      int open_id = -1;
      for (const auto& e : panel.menu_layout(item, path))
        if (e.label == "Open Setup") open_id = e.id;
      ASSERT_TRUE(panel.menu_click(item, path, open_id));
    }
    if (row.open != OpenSetup::kNot) {
      ASSERT_TRUE(app_->wait_text(kSetup, "End the session to come back here")) << screen(kSetup);
    }

    click(kOverlay, Role::kPushButton, "Chat mode");
    click(kOverlay, Role::kMenuItem, row.mode_title);
    // The model picker: the select it stands for is on screen too, a few pixels wide, with the
    // same name.
    std::optional<Element> picker;
    ASSERT_TRUE(eventually([&] {
      for (const Element& e : app_->find_all(kOverlay, Role::kComboBox, "Model"))
        if (e.width > 20 && e.height > 10) picker = e;
      return picker.has_value();
    })) << screen(kOverlay);
    ASSERT_TRUE(desk_.click(*picker));
    // It lists the catalogue once the back end has answered.
    click(kOverlay, Role::kListItem, row.model_option);
    ASSERT_TRUE(eventually([&] {
      return saved_setting(home_.path(), "chatMode") == row.mode &&
             saved_setting(home_.path(), "model") == row.model;
    })) << "the bar did not store its choice: "
        << saved_setting(home_.path(), "chatMode") << " " << saved_setting(home_.path(), "model");

    ASSERT_TRUE(app_->press(kOverlay, Role::kPushButton, kEndSession)) << screen(kOverlay);
    ASSERT_TRUE(app_->wait_text(kSetup, "Session ended.")) << screen(kSetup);
    // The page shows the bar's choices: the mode in its Default mode, the model in the account of
    // the chosen one under the catalogue.
    EXPECT_EQ(app_->chosen(kSetup, "Default mode").value_or("none"), row.mode_title);
    EXPECT_TRUE(app_->wait_text(kSetup, row.model_note)) << screen(kSetup);
    shot(std::string("setup-after-") + row.mode);

    click(kSetup, Role::kPushButton, "Start Vantrelo");
    ASSERT_TRUE(app_->wait_showing(kOverlay, true)) << screen(kSetup);
    EXPECT_EQ(saved_setting(home_.path(), "chatMode"), row.mode);
    EXPECT_EQ(saved_setting(home_.path(), "model"), row.model);
    ASSERT_NO_FATAL_FAILURE(open_panel());
    const std::string question = std::string("Which mode is this, ") + row.mode + "?";
    ask(question);
    ++asked;
    ASSERT_TRUE(app_->wait_text(kOverlay, "You asked: " + question)) << screen(kOverlay);
    auto asks = backend_.requests_to("/v1/ask");
    ASSERT_EQ(asks.size(), static_cast<std::size_t>(asked));
    const Json body = asks.back().json().value_or(Json());
    EXPECT_EQ(json_string_or_empty(body, "chatMode"), row.mode);
    EXPECT_EQ(json_string_or_empty(body, "model"), row.model);
  }
}

// Files a user drags out of another program: what each is, and where on the screen it is let go.
struct DroppedFile {
  std::string name;
  std::string text;  // written as the file's bytes; empty: a one-pixel PNG
};

// A place of the screen that no window covers (the bar lies at the top, the setup window in the
// middle, the drag source in the bottom-left corner).
constexpr std::pair<int, int> kBareScreen{1270, 790};

// Files dragged from another program's window and let go over the composer are attached as its
// attach menu attaches them: a text file shows its preview and a chip, a picture a picture's
// chip, and a file that cannot be read says why. Let go elsewhere on the bar, a file is not
// attached and the bar's page stays.
TEST_F(Roads, FilesDroppedOnTheComposerAreAttached) {
  ASSERT_TRUE(start_openbox()) << "openbox did not start";
  start();
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(start_session(""));
  const fs::path files = home_.path() / "to-drop";
  fs::create_directories(files);

  // Elsewhere first: over the conversation, above the composer.
  write_file(files / "elsewhere.txt", "Dropped beside the composer.");
  const auto field = app_->wait_element(kOverlay, Role::kEntry, "");
  ASSERT_TRUE(field) << screen(kOverlay);
  {
    FileDrag drag(desk_, {files / "elsewhere.txt"}, home_.path() / "drag-elsewhere.log");
    ASSERT_TRUE(drag.drop_at(field->cx(), field->y - 60, kBareScreen)) << drag.log();
    shot("dropped-elsewhere");
  }

  struct Row {
    DroppedFile file;
    Role place_role;
    std::string place;  // the accessible name of what it is let go on; "" for the text field
    Role shows_role;    // what the bar then shows
    std::string shows;
  };
  const std::string notes = "Ada's notes: the cache key is the tenant id, never the user's.";
  const std::vector<Row> rows = {
      {{"notes.txt", notes}, Role::kEntry, "", Role::kAny, notes},
      {{"pixel.png", ""}, Role::kPushButton, "Attach file", Role::kImage, "pixel.png"},
      {{"pipe.txt", "(a FIFO)"},
       Role::kPushButton,
       "Send",
       Role::kAny,
       "Could not read pipe.txt: not a file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file.name);
    const fs::path path = files / row.file.name;
    if (row.file.name == "pipe.txt")
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    else if (row.file.text.empty())
      ASSERT_TRUE(write_picture(path));
    else
      write_file(path, row.file.text);
    const auto place = app_->wait_element(kOverlay, row.place_role, row.place);
    ASSERT_TRUE(place) << screen(kOverlay);
    FileDrag drag(desk_, {path}, home_.path() / ("drag-" + row.file.name + ".log"));
    ASSERT_TRUE(drag.drop_at(place->cx(), place->cy(), kBareScreen)) << drag.log();
    if (row.shows_role == Role::kAny)
      EXPECT_TRUE(app_->wait_text(kOverlay, row.shows)) << drag.log() << screen(kOverlay);
    else
      EXPECT_TRUE(app_->wait_element(kOverlay, row.shows_role, row.shows))
          << drag.log() << screen(kOverlay);
    shot("dropped-" + row.file.name);
  }
  const std::string shown = app_->text(kOverlay);
  EXPECT_NE(shown.find("notes.txt"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("elsewhere.txt"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Dropped beside the composer."), std::string::npos) << shown;
  // One chip for the text file, one for the picture; the FIFO added none.
  std::size_t chips = 0;
  for (std::size_t at = shown.find("Remove attachment"); at != std::string::npos;
       at = shown.find("Remove attachment", at + 1))
    ++chips;
  EXPECT_EQ(chips, 2u) << shown;

  // What was attached goes with the next question, as from the menu.
  ask("What do my notes say?");
  ASSERT_TRUE(eventually([&] { return !backend_.requests_to("/v1/ask").empty(); }))
      << screen(kOverlay);
  const auto asks = backend_.requests_to("/v1/ask");
  ASSERT_EQ(asks.size(), 1u);
  const Json body = asks[0].json().value_or(Json());
  const Json* images = json_array(body, "images");
  EXPECT_TRUE(images && images->size() == 1u) << asks[0].body.substr(0, 400);
  EXPECT_NE(asks[0].body.find("the cache key is the tenant id"), std::string::npos)
      << asks[0].body.substr(0, 2000);
}

// A résumé dragged from another program onto the setup page's résumé zone is parsed as one
// chosen there; a file of a type the back end does not read is refused with the reason.
TEST_F(Roads, AResumeDroppedOnItsZoneIsParsed) {
  ASSERT_TRUE(start_openbox()) << "openbox did not start";
  start();
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const std::string zone_name =
      "Drop PDF, DOCX, or TXT, or click to browse Sent to the AI in Interview and System design";
  const fs::path files = home_.path() / "to-drop";
  fs::create_directories(files);
  const std::string resume = "Ada Lovelace. Analyst of engines, 1842 to 1843.";

  struct Row {
    DroppedFile file;
    std::string says;  // in the status line
  };
  const std::vector<Row> rows = {
      {{"photo.png", ""}, "Error: Unsupported file type: .png"},
      {{"resume.txt", resume}, "Resume ready. The full text will be sent to the AI."},
  };
  bool first = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file.name);
    const fs::path path = files / row.file.name;
    if (row.file.text.empty())
      ASSERT_TRUE(write_picture(path));
    else
      write_file(path, row.file.text);
    // The context popup, at its Interview tab (where it was left after the first time).
    click(kSetup, Role::kPushButton, first ? "Resume none" : "Edit");
    first = false;
    const auto zone = app_->wait_element(kSetup, Role::kPushButton, zone_name);
    ASSERT_TRUE(zone) << screen(kSetup);
    FileDrag drag(desk_, {path}, home_.path() / ("drag-" + row.file.name + ".log"));
    ASSERT_TRUE(drag.drop_at(zone->cx(), zone->cy(), kBareScreen)) << drag.log();
    shot("dropped-" + row.file.name);
    // The status line is read once the popup, which keeps the rest from assistive
    // technology while it is open, is closed (by its ×: the drag source has the keyboard).
    click(kSetup, Role::kPushButton, "Close");
    EXPECT_TRUE(app_->wait_text(kSetup, row.says)) << drag.log() << screen(kSetup);
  }
  const auto parses = backend_.requests_to("/v1/resume/parse");
  ASSERT_EQ(parses.size(), 1u);
  const Json body = parses[0].json().value_or(Json());
  EXPECT_EQ(json_string_or_empty(body, "fileName"), "resume.txt");
  EXPECT_EQ(base64_decode(json_string_or_empty(body, "data")).value_or(""), resume);
}

// Under openbox without a compositing manager, where the bar's window that covers the display
// while the user selects a region is not see-through: the user selects on the screen as it was
// when the selection began, dimmed under the selector, the bar's own place included, and the
// region's picture is cut from that, to the pixel, with the machine quiet and beside CPU hogs on
// every core. A window under the region whose program stops once the selector is open holds
// neither the picture nor the bar back; one stopped before leaves the bar's place blank there,
// never the bar. The bar goes back to where the user put it and stays there, saved, through
// hiding and showing, End and Start, and a new launch.
TEST_F(Roads, ARegionScreenshotIsOfWhatLiesUnderItAndTheBarKeepsItsPlace) {
  ASSERT_TRUE(start_openbox()) << "openbox did not start";
  Background pattern(
      {(fs::path(std::getenv("VANTRELO_BINARY_DIR")) / "tests/e2e/cover_window").string(),
       "--quadrants"},
      {"DISPLAY=" + desk_.display()});
  // Shown before the program starts: one shown later is put over the setup window, and the
  // keys typed there go to it.
  ASSERT_TRUE(eventually([&] {
    return !output_of({"xdotool", "search", "--onlyvisible", "--name", "^cover$"},
                      {"DISPLAY=" + desk_.display()})
                .empty();
  })) << "the quadrants' window was never shown";
  start();
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(start_session(""));
  const auto bar = [&] { return shown_window(desk_.display(), app_->pid()); };
  const auto saved_place = [&]() -> std::optional<std::pair<int, int>> {
    const Json bounds = saved_setting(home_.path(), "overlayBounds");
    const auto x = json_number(bounds, "x"), y = json_number(bounds, "y");
    if (!x || !y) return std::nullopt;
    return std::pair{static_cast<int>(std::lround(*x)), static_cast<int>(std::lround(*y))};
  };
  const auto saved_text = [&] {
    return dump_compact(saved_setting(home_.path(), "overlayBounds"));
  };

  // The user puts the bar a place of their own (all of it on the screen), dragging it by its bar.
  std::optional<Box> first;
  ASSERT_TRUE(eventually([&] { return (first = bar()) && first->height == 640; }))
      << describe(first) << screen(kOverlay);
  ASSERT_TRUE(desk_.drag(first->x + 340, first->y + 33, -200, 100));
  std::optional<Box> moved;
  ASSERT_TRUE(eventually([&] {
    moved = bar();
    return moved && moved->y > first->y + 50 && saved_place() == std::pair{moved->x, moved->y};
  })) << "the bar at "
      << describe(moved) << ", saved " << saved_text();
  const std::pair place{moved->x, moved->y};
  const auto at_its_place = [&](std::string_view after) {
    std::optional<Box> now;
    EXPECT_TRUE(eventually([&] {
      now = bar();
      return now && std::pair{now->x, now->y} == place && now->width == moved->width &&
             saved_place() == place;
    })) << after
        << ": the bar at " << describe(now) << ", saved " << saved_text() << "; placed at "
        << place.first << "," << place.second;
  };

  // Where the program under the bar is stopped as the selection begins, the bar's place is
  // blank in what the user selects on (it still shows the bar, which is never in a picture).
  const auto under_bar = [&](int x, int y) {
    return x >= moved->x && x < moved->x + moved->width && y >= moved->y &&
           y < moved->y + moved->height;
  };
  const auto screen_at = [&](int x, int y, bool bar_blank) -> unsigned {
    if (bar_blank && under_bar(x, y)) return 0;
    const Rgb c = quadrant_colour(x, y, 1280, 800);
    return (unsigned(c.r) << 16) | (unsigned(c.g) << 8) | c.b;
  };
  // The same under the selector's black 0.35 scrim.
  const auto dimmed = [](unsigned rgb) {
    unsigned out = 0;
    for (const int shift : {0, 8, 16})
      out |= unsigned(std::lround(((rgb >> shift) & 0xff) * (255 - 89) / 255.0)) << shift;
    return out;
  };
  const auto close_to = [](std::optional<unsigned> got, unsigned want) {
    if (!got) return false;
    for (const int shift : {0, 8, 16})
      if (std::abs(int((*got >> shift) & 0xff) - int((want >> shift) & 0xff)) > 4) return false;
    return true;
  };
  // Each quadrant away from the selector's hint and Cancel, and the bar's own place.
  std::vector<std::pair<int, int>> looked_at = {{320, 200}, {960, 200}, {320, 600}, {960, 600}};
  for (const int dx : {10, moved->width / 2, moved->width - 10})
    for (const int dy : {10, moved->height / 2, moved->height - 10})
      looked_at.emplace_back(moved->x + dx, moved->y + dy);
  for (const auto& [x, y] : looked_at)
    ASSERT_TRUE(x >= 40 && x < 1240 && y >= 40 && y < 760) << "not over the quadrants' window";
  // The region dragged out below lies under the bar's place, the quadrants' meeting point in it.
  ASSERT_TRUE(under_bar(540, 300) && under_bar(739, 499)) << describe(moved);

  // Select Region over the display, a drag over the quadrants' meeting point, and the picture
  // sent with a question, as the back end got it: what the user selected on, to the pixel.
  enum class Stop { kNever, kOnceOpen, kBefore };
  struct Row {
    const char* name;
    const char* file;
    bool hogs;  // CPU hogs on every core meanwhile
    Stop stop;  // when the program of the window under the region is stopped
  };
  std::optional<std::chrono::steady_clock::duration> quiet_back;
  for (const Row& row : {Row{"quiet", "quiet", false, Stop::kNever},
                         Row{"beside CPU hogs", "busy", true, Stop::kNever},
                         Row{"over a window that stops drawing itself once the selector is open",
                             "stalled", false, Stop::kOnceOpen},
                         Row{"over a window that does not draw itself as the selection begins",
                             "stalled-before", false, Stop::kBefore}}) {
    SCOPED_TRACE(row.name);
    const bool bar_blank = row.stop == Stop::kBefore;
    std::unique_ptr<Background> busy;
    if (row.hogs)
      busy = std::make_unique<Background>(
          std::vector<std::string>{"stress-ng", "--cpu", "0", "--quiet"});
    std::optional<HeldProcess> stopped;
    const auto stop = [&] {
      ASSERT_EQ(kill(pattern.pid(), SIGSTOP), 0);
      stopped.emplace(pattern.pid());
    };
    click(kOverlay, Role::kPushButton, "Screenshot");
    if (row.stop == Stop::kBefore) {
      ASSERT_NO_FATAL_FAILURE(stop());
    }
    click(kOverlay, Role::kPushButton, "Select Region");
    std::optional<Box> cover;
    ASSERT_TRUE(eventually([&] {
      cover = bar();
      return cover && cover->x == 0 && cover->y == 0 && cover->width == 1280 &&
             cover->height == 800;
    })) << "the bar never covered the display: "
        << describe(cover);
    if (row.stop == Stop::kOnceOpen) {
      ASSERT_NO_FATAL_FAILURE(stop());
    }
    // What the user selects on, as the screen shows it.
    fs::path selecting;
    std::string seen;
    const bool shows = eventually([&] {
      selecting = shot(std::string("selecting-") + row.file);
      seen.clear();
      for (const auto& [x, y] : looked_at) {
        const unsigned want = dimmed(screen_at(x, y, bar_blank));
        if (!close_to(pixel_at(selecting, x, y), want)) {
          char text[64];
          std::snprintf(text, sizeof text, " (%d,%d): %06x, not %06x", x, y,
                        pixel_at(selecting, x, y).value_or(0), want);
          seen += text;
        }
      }
      return seen.empty();
    });
    EXPECT_TRUE(shows) << "the selector does not show the screen under its dimming:" << seen
                       << " in " << selecting;
    ASSERT_TRUE(desk_.drag(540, 300, 200, 200));
    const auto released = std::chrono::steady_clock::now();
    ASSERT_TRUE(app_->wait_element(kOverlay, Role::kPushButton, "Remove attachment"))
        << screen(kOverlay);
    at_its_place("after the region screenshot");
    const auto back = std::chrono::steady_clock::now() - released;
    const auto back_ms = std::chrono::duration_cast<std::chrono::milliseconds>(back).count();
    RecordProperty(std::string("bar_back_ms_") + row.file, static_cast<int>(back_ms));
    if (row.file == std::string_view("quiet")) quiet_back = back;
    if (row.stop != Stop::kNever && quiet_back) {
      // Within a second of the same run's quiet selection, however long the program under the
      // region stays stopped.
      EXPECT_LT(back, *quiet_back + std::chrono::seconds(1))
          << "the bar came back " << back_ms << " ms after the drag, the quiet selection's "
          << std::chrono::duration_cast<std::chrono::milliseconds>(*quiet_back).count() << " ms";
    }
    const std::size_t asked = backend_.requests_to("/v1/ask").size();
    ask("What lies in this region?");
    ASSERT_TRUE(eventually([&] { return backend_.requests_to("/v1/ask").size() > asked; }));
    busy.reset();
    stopped.reset();
    const Json body = backend_.requests_to("/v1/ask").back().json().value_or(Json());
    const Json* images = json_array(body, "images");
    ASSERT_TRUE(images && images->size() == 1u) << dump_compact(body).substr(0, 400);
    auto bytes = base64_decode(json_string_or_empty((*images)[0], "base64"));
    ASSERT_TRUE(bytes);
    const fs::path png =
        Desktop::output_dir() / (std::string("ARegionScreenshot-picture-") + row.file + ".png");
    write_file(png, *bytes);
    EXPECT_FALSE(pixel_at(png, 200, 0)) << "wider than the region";
    EXPECT_FALSE(pixel_at(png, 0, 200)) << "taller than the region";
    for (const int x : {0, 99, 100, 199})
      for (const int y : {0, 99, 100, 199})
        EXPECT_EQ(pixel_at(png, x, y), screen_at(540 + x, 300 + y, bar_blank))
            << "at " << x << "," << y << " of " << png;
  }
  // The region's own picture never waited for the screen to be drawn again; the selection's
  // picture did, as it began, only over the stopped program.
  const std::string log = app_->log();
  EXPECT_EQ(log.find("[capture] the screen under the region was not all drawn"), std::string::npos)
      << log;
  const std::string blanked = "[capture] the screen under the window was not all drawn";
  EXPECT_NE(log.find(blanked), std::string::npos) << log;
  EXPECT_EQ(log.find(blanked), log.rfind(blanked)) << log;

  desk_.key("ctrl+shift+h");
  ASSERT_TRUE(eventually([&] { return !bar(); })) << "Ctrl+Shift+H did not hide the bar";
  desk_.key("ctrl+shift+h");
  at_its_place("after Ctrl+Shift+H twice");

  click(kOverlay, Role::kPushButton, kEndSession);
  ASSERT_TRUE(app_->wait_showing(kSetup, true)) << screen(kOverlay);
  click(kSetup, Role::kPushButton, "Start Vantrelo");
  ASSERT_TRUE(app_->wait_showing(kOverlay, true)) << screen(kSetup);
  at_its_place("after End and Start");
  shot("bar-after-end-and-start");

  click(kOverlay, Role::kPushButton, kEndSession);
  ASSERT_TRUE(app_->wait_showing(kSetup, true)) << screen(kOverlay);
  // Its page has started (a press before its script ran reaches nothing).
  ASSERT_TRUE(app_->wait_element(kSetup, Role::kPushButton, "Start Vantrelo")) << screen(kSetup);
  click(kSetup, Role::kPushButton, "Close");
  ASSERT_TRUE(app_->wait_exit()) << still_running();
  start();
  click(kSetup, Role::kPushButton, "Start Vantrelo");
  ASSERT_TRUE(app_->wait_showing(kOverlay, true)) << screen(kSetup);
  at_its_place("after a new launch");
}

// The engine's page process of a running program (a child of it named so), 0 when none.
pid_t page_process_of(pid_t program) {
  const std::vector<pid_t> pages = page_processes(program);
  return pages.empty() ? 0 : pages.front();
}

// The engine's page process crashing (as it has done under load at the start of a page) takes
// the page with it: the page is loaded again, on a new process, and the log says why.
TEST_F(Roads, APageWhoseEngineProcessCrashesIsLoadedAgain) {
  start();
  ASSERT_TRUE(app_->wait_element(kSetup, Role::kEntry, "EMAIL")) << screen(kSetup);
  const pid_t first = page_process_of(app_->pid());
  ASSERT_GT(first, 0) << "no page process under the program";
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    return app_->log().find("the setup page's engine process crashed; loading the page again") !=
           std::string::npos;
  })) << screen(kSetup);
  ASSERT_TRUE(eventually([&] {
    const pid_t now = page_process_of(app_->pid());
    return now > 0 && now != first;
  })) << "no new page process"
      << screen(kSetup);
  ASSERT_TRUE(app_->wait_element(kSetup, Role::kEntry, "EMAIL")) << screen(kSetup);
  shot("page-loaded-again");
  sign_in();
}

}  // namespace
}  // namespace vantrelo::testing

namespace vantrelo::testing {
namespace {

// The program's message windows (dialogs) the window manager manages, each with the states it
// has (_NET_WM_STATE); one line each.
std::vector<std::string> message_window_states(const std::string& display, pid_t pid) {
  std::vector<std::string> out;
  for (const std::string& id : managed_windows(display, pid)) {
    const std::string type =
        output_of({"xprop", "-id", id, "_NET_WM_WINDOW_TYPE"}, {"DISPLAY=" + display});
    if (type.find("_NET_WM_WINDOW_TYPE_DIALOG") == std::string::npos) continue;
    out.push_back(output_of({"xprop", "-id", id, "_NET_WM_STATE"}, {"DISPLAY=" + display}));
  }
  return out;
}

// The sound server's sources the program records from, by name ("mic", "speaker.monitor").
std::vector<std::string> recorded_sources(pid_t pid) {
  std::map<std::string, std::string> names;  // index -> name
  for (const std::string& line : split_lines(output_of({"pactl", "list", "short", "sources"}))) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    names[line.substr(0, tab)] = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
  }
  std::vector<std::string> out;
  const std::string listing = output_of({"pactl", "list", "source-outputs"});
  const std::string ours = "application.process.id = \"" + std::to_string(pid) + "\"";
  for (std::size_t at = listing.find("Source Output #"); at != std::string::npos;) {
    const std::size_t next = listing.find("Source Output #", at + 1);
    const std::string block = listing.substr(at, next == std::string::npos ? next : next - at);
    at = next;
    const std::size_t source = block.find("\tSource: ");
    if (block.find(ours) == std::string::npos || source == std::string::npos) continue;
    const std::size_t from = source + 9;
    out.push_back(names[block.substr(from, block.find('\n', from) - from)]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return "[" + out + "]";
}

// The session timer as the bar shows it, in seconds; -1 when it is not on screen.
int session_seconds(const std::string& shown) {
  const std::size_t at = shown.find("Session duration ");
  if (at == std::string::npos) return -1;
  const std::string value = shown.substr(at + 17, shown.find('\n', at) - at - 17);
  int seconds = 0, parts = 0;
  std::size_t from = 0;
  for (std::size_t colon; from <= value.size(); from = colon + 1, ++parts) {
    colon = value.find(':', from);
    if (colon == std::string::npos) colon = value.size();
    if (colon == from) return -1;
    seconds = seconds * 60 + std::atoi(value.substr(from, colon - from).c_str());
  }
  return parts >= 2 ? seconds : -1;
}

constexpr std::string_view kListenSwitch = "Listen to the interviewer";
constexpr std::string_view kMicSwitch =
    "Your microphone, replies are detected and sent automatically";

// How many times `needle` stands in `text`.
std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// A tray item or shortcut that acts on a session, taken outside one.
struct OutsideAct {
  const char* name;
  const char* picture;    // the name of a picture taken when it went wrong
  const char* tray_item;  // the tray menu's item clicked, else
  const char* keys;       // the global shortcut pressed
};

constexpr OutsideAct kOutsideActs[] = {
    {"tray Pause / Resume Listening", "tray-pause", "Pause / Resume Listening", nullptr},
    {"Ctrl+Shift+L", "ctrl-shift-l", nullptr, "ctrl+shift+l"},
    {"tray Ask", "tray-ask", "Ask", nullptr},
    {"Ctrl+Shift+A", "ctrl-shift-a", nullptr, "ctrl+shift+a"},
    {"tray Type a message", "tray-type", "Type a message", nullptr},
    {"Ctrl+Shift+T", "ctrl-shift-t", nullptr, "ctrl+shift+t"},
    {"tray Capture Screen", "tray-capture", "Capture Screen", nullptr},
    {"Ctrl+Shift+S", "ctrl-shift-s", nullptr, "ctrl+shift+s"},
    {"tray Toggle Overlay", "tray-toggle", "Toggle Overlay", nullptr},
    {"Ctrl+Shift+H", "ctrl-shift-h", nullptr, "ctrl+shift+h"},
};

// Where the user stands once a session has ended: just after End, or after End, a sign-out and
// a new sign-in.
struct EndedSession {
  const char* name;
  bool signed_in_again;
};

class OutsideASession : public Roads, public ::testing::WithParamInterface<EndedSession> {};

// A session with a question asked ends; then each tray item and shortcut that acts on a session
// is taken, under openbox with a tray: none of them records or sends sound, asks anything, turns
// the tray from idle, or brings back the ended session's bar; and the next session's bar shows
// nothing of the last one.
TEST_P(OutsideASession, TheTrayAndTheShortcutsStartNothing) {
  const EndedSession& moment = GetParam();
  const std::string question = "What is a binary heap?";
  const std::string idle = "Idle \u2014 nothing is being recorded";
  // What the program says as it takes such an act.
  constexpr std::string_view kTaken = "outside a session: the setup window is shown instead";
  PanelBus panel;
  panel.start_watcher();
  ASSERT_TRUE(start_openbox()) << "openbox did not start";
  start();
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(start_session(""));
  ASSERT_TRUE(backend_.wait_for_websocket(1)) << "the bar never listened" << screen(kOverlay);
  ask(question);
  ASSERT_TRUE(app_->wait_text(kOverlay, "You asked: " + question)) << screen(kOverlay);
  click(kOverlay, Role::kPushButton, kEndSession);
  ASSERT_TRUE(app_->wait_element(kSetup, Role::kPushButton, "Start Vantrelo")) << screen(kSetup);
  ASSERT_TRUE(eventually([&] { return recorded_sources(app_->pid()).empty(); }))
      << "still recording " << joined(recorded_sources(app_->pid()));
  if (moment.signed_in_again) {
    click(kSetup, Role::kPushButton, "Sign out");
    ASSERT_NO_FATAL_FAILURE(sign_in(1));
  }
  const auto [item, path] = tray_menu(panel);
  ASSERT_FALSE(path.empty()) << "the tray icon never registered, or has no menu";
  ASSERT_TRUE(eventually([&] { return tray_status(panel, item, path) == idle; }))
      << tray_status(panel, item, path);
  shot("session-ended");

  std::size_t streams = 0, asks = 0;
  // What has gone wrong since the act, said; empty while nothing has.
  const auto wrong = [&] {
    std::string out;
    if (const auto recorded = recorded_sources(app_->pid()); !recorded.empty())
      out += "recording " + joined(recorded) + "; ";
    if (backend_.websocket_sessions().size() != streams) out += "a speech stream opened; ";
    if (backend_.requests_to("/v1/ask").size() != asks) out += "a question was asked; ";
    if (const std::string tray = tray_status(panel, item, path); tray != idle)
      out += "the tray says \"" + tray + "\"; ";
    if (app_->showing(kOverlay))
      out += app_->text(kOverlay).find(question) != std::string::npos
                 ? "the ended session's bar is shown; "
                 : "a bar is shown; ";
    return out;
  };
  for (const OutsideAct& act : kOutsideActs) {
    SCOPED_TRACE(act.name);
    const std::size_t taken = count_of(app_->log(), kTaken);
    streams = backend_.websocket_sessions().size();
    asks = backend_.requests_to("/v1/ask").size();
    if (act.tray_item) {
      const int id = tray_item_id(panel, item, path, act.tray_item);
      ASSERT_GE(id, 0) << "no tray item " << act.tray_item;
      ASSERT_TRUE(panel.menu_click(item, path, id));
    } else {
      ASSERT_TRUE(desk_.key(act.keys));
    }
    // Watched until the program has taken the act, and two seconds more (a bar that took it
    // starts recording within moments), or until something goes wrong.
    std::string seen;
    std::optional<std::chrono::steady_clock::time_point> taken_at;
    eventually(
        [&] {
          seen = wrong();
          if (!taken_at && count_of(app_->log(), kTaken) > taken)
            taken_at = std::chrono::steady_clock::now();
          return !seen.empty() ||
                 (taken_at && std::chrono::steady_clock::now() - *taken_at > Seconds(2));
        },
        Seconds(20));
    EXPECT_EQ(seen, "") << app_->log();
    EXPECT_TRUE(taken_at) << "the act was not taken" << app_->log();
    if (!seen.empty()) shot(std::string("after-") + act.picture);
  }

  // The next session's bar: a new conversation, nothing attached, nothing of the last one.
  ASSERT_NO_FATAL_FAILURE(start_session(""));
  shot("next-session");
  const std::string shown = app_->text(kOverlay);
  EXPECT_EQ(shown.find(question), std::string::npos) << screen(kOverlay);
  EXPECT_FALSE(app_->find(kOverlay, Role::kPushButton, "Remove attachment"))
      << "a picture taken outside the session is attached" << screen(kOverlay);
}

INSTANTIATE_TEST_SUITE_P(Roads, OutsideASession,
                         ::testing::Values(EndedSession{"AfterEnd", false},
                                           EndedSession{"AfterSignOutAndSignIn", true}),
                         [](const ::testing::TestParamInfo<EndedSession>& info) {
                           return info.param.name;
                         });

class PageCrashRoads : public Roads {
 protected:
  // The page process of the bar: the program's only one once the setup window has gone.
  pid_t bar_page_process() {
    pid_t found = 0;
    eventually([&] {
      const std::vector<pid_t> pages = page_processes(app_->pid());
      found = pages.size() == 1 ? pages.front() : 0;
      return found > 0;
    });
    return found;
  }

  // A session with both sources on: the other side (listening starts with the session) and
  // the microphone, each recorded by the sound server.
  void session_with_both_sources() {
    start();
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_NO_FATAL_FAILURE(start_session(""));
    ASSERT_TRUE(app_->wait_showing(kSetup, false)) << screen(kSetup);
    ASSERT_TRUE(eventually([&] {
      return app_->checked(kOverlay, Role::kCheckBox, kListenSwitch) == std::optional<bool>(true);
    })) << screen(kOverlay);
    ASSERT_TRUE(app_->press(kOverlay, Role::kCheckBox, kMicSwitch)) << screen(kOverlay);
    ASSERT_TRUE(eventually([&] {
      return recorded_sources(app_->pid()) == std::vector<std::string>{"mic", "speaker.monitor"};
    })) << "recording "
        << joined(recorded_sources(app_->pid())) << screen(kOverlay);
  }

  // The window states (_NET_WM_STATE) of the program's one message window, once there is
  // exactly one; empty when there never is.
  std::string message_window_state() {
    std::vector<std::string> states;
    EXPECT_TRUE(eventually([&] {
      return (states = message_window_states(desk_.display(), app_->pid())).size() == 1;
    })) << states.size()
        << " message windows";
    return states.size() == 1 ? states[0] : std::string();
  }

  // Kills the bar's page process; the page process that replaces it (0 when none does).
  pid_t crash_bar_page(bool expect_reload) {
    const pid_t dead = bar_page_process();
    EXPECT_GT(dead, 0) << "no page process under the program";
    if (dead <= 0) return 0;
    EXPECT_EQ(kill(dead, SIGKILL), 0);
    if (!expect_reload) return 0;
    pid_t now = 0;
    eventually([&] {
      now = bar_page_process();
      return now > 0 && now != dead;
    });
    if (now == dead) return 0;
    // The new page has loaded: the engine cannot take a page process killed while it starts
    // (the program ends with "readPIDFromPeer: Unexpected short read"), and no crash of the
    // kind that is meant here comes before a page runs.
    EXPECT_TRUE(app_->wait_element(kOverlay, Role::kPushButton, kEndSession)) << screen(kOverlay);
    return now;
  }
};

// The bar's page process crashes during a session with both sources on: what the dead page
// had started is not left recording behind a new page that knows nothing of it. Whatever the
// sound server records is what the bar's switches and the tray say, and the session's time
// goes on.
TEST_F(PageCrashRoads, ABarLoadedAgainShowsWhatRecords) {
  PanelBus panel;
  panel.start_watcher();
  ASSERT_NO_FATAL_FAILURE(session_with_both_sources());
  const auto [item, path] = tray_menu(panel);
  ASSERT_FALSE(path.empty()) << "the tray icon never registered, or has no menu";
  const auto tray_now = [&] { return tray_status(panel, item, path); };
  ASSERT_TRUE(eventually([&] {
    return tray_now() == "Recording \u2014 microphone and system audio";
  })) << tray_now();
  // A few seconds into the session, so that a timer counting from the reload tells.
  int before = -1;
  ASSERT_TRUE(eventually([&] { return (before = session_seconds(app_->text(kOverlay))) >= 5; }))
      << screen(kOverlay);
  const auto read_at = std::chrono::steady_clock::now();
  shot("both-sources-on");

  ASSERT_GT(crash_bar_page(true), 0) << "the bar's page was not loaded again" << screen(kOverlay);
  ASSERT_TRUE(app_->log().find("the overlay page's engine process crashed; loading the page "
                               "again") != std::string::npos)
      << app_->log();
  ASSERT_TRUE(app_->wait_element(kOverlay, Role::kPushButton, kEndSession)) << screen(kOverlay);
  // What the sound server records, the bar's switches and the tray's status agree, the
  // microphone the dead page had turned on among them.
  std::string seen;
  const bool agree = eventually([&] {
    const auto recorded = recorded_sources(app_->pid());
    const auto listen = app_->checked(kOverlay, Role::kCheckBox, kListenSwitch);
    const auto mic = app_->checked(kOverlay, Role::kCheckBox, kMicSwitch);
    const std::string tray = tray_now();
    seen = "recording " + joined(recorded) + "; the bar shows listening " +
           (listen ? (*listen ? "on" : "off") : "missing") + ", microphone " +
           (mic ? (*mic ? "on" : "off") : "missing") + "; the tray says \"" + tray + "\"";
    if (!listen || !mic) return false;
    std::vector<std::string> shown;
    if (*mic) shown.push_back("mic");
    if (*listen) shown.push_back("speaker.monitor");
    const std::string said = *listen && *mic ? "Recording \u2014 microphone and system audio"
                             : *listen       ? "Listening to system audio"
                             : *mic          ? "Recording \u2014 microphone is live"
                                             : "Idle \u2014 nothing is being recorded";
    return recorded == shown && tray == said;
  });
  shot("page-loaded-again");
  EXPECT_TRUE(agree) << seen << screen(kOverlay);
  // The time since the first reading, less a second either side for where each reading fell
  // within its second.
  const auto since =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - read_at)
          .count();
  const int after = session_seconds(app_->text(kOverlay));
  EXPECT_GE(after, before + since - 2)
      << "the session's time started again with the new page" << screen(kOverlay);
}

// The bar's page process crashes four times within a minute during a session, with an answer
// under way, under a window manager without a tray: the session ends as End ends it (nothing
// recorded any more, the answer kept as interrupted), a message says why, and the setup window that
// comes back closes the program.
TEST_F(PageCrashRoads, ABarPastItsReloadsEndsTheSessionAndSaysSo) {
  backend_.on("POST", "/v1/ask",
              Reply::stream()
                  .write(sse_line(Json{{"type", "chunk"}, {"text", "Heaps keep "}}))
                  .pause(Millis(300))
                  .write(sse_line(Json{{"type", "chunk"}, {"text", "their order"}}))
                  .hold());
  ASSERT_TRUE(start_openbox()) << "openbox did not start";
  ASSERT_NO_FATAL_FAILURE(session_with_both_sources());
  ask("How does a heap stay ordered?");
  ASSERT_TRUE(app_->wait_text(kOverlay, "Heaps keep their order")) << screen(kOverlay);

  for (int reload = 1; reload <= 3; ++reload)
    ASSERT_GT(crash_bar_page(true), 0)
        << "the bar's page was not loaded again after crash " << reload << screen(kOverlay);
  crash_bar_page(false);
  ASSERT_TRUE(eventually([&] {
    return app_->log().find("3 times within a minute already") != std::string::npos;
  })) << app_->log();
  EXPECT_TRUE(eventually([&] { return recorded_sources(app_->pid()).empty(); }))
      << "still recording " << joined(recorded_sources(app_->pid())) << app_->log();
  EXPECT_TRUE(eventually([&] {
    return app_->notice_text().find("The bar stopped working") != std::string::npos;
  })) << "no message says why the bar went"
      << screen(kSetup);
  ASSERT_TRUE(app_->wait_element(kSetup, Role::kPushButton, "Start Vantrelo")) << screen(kSetup);
  EXPECT_TRUE(app_->wait_no_text(kSetup, "End the session to come back here")) << screen(kSetup);
  shot("session-ended");
  // Over the setup window, which stands in the taskbar for it.
  const std::string state = message_window_state();
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;

  // The answer under way is stored as interrupted, with its words so far.
  ASSERT_TRUE(eventually([&] {
    auto stored = stored_conversations();
    return stored.size() == 1u && json_string_or_empty(stored[0], "status") == "interrupted";
  })) << app_->log();
  const Json stored = stored_conversations()[0];
  const Json* messages = json_array(stored, "messages");
  ASSERT_TRUE(messages && messages->size() == 2u) << dump_compact(stored);
  EXPECT_EQ(json_string_or_empty((*messages)[1], "status"), "interrupted");
  EXPECT_EQ(json_string_or_empty((*messages)[1], "content"), "Heaps keep their order");

  ASSERT_TRUE(app_->press_notice_button("Close")) << app_->notice_text();
  click(kSetup, Role::kPushButton, "Close");
  auto quit = app_->wait_exit();
  ASSERT_TRUE(quit) << "still running after Close" << still_running();
  EXPECT_EQ(*quit, 0);
}

// The setup page's process crashes four times within a minute at rest, under a window manager
// without a tray: the
// window that would show it frozen goes, a message says so, and closing the message ends the
// program rather than leave it running out of reach.
TEST_F(PageCrashRoads, ASetupPagePastItsReloadsLeavesAWayOut) {
  ASSERT_TRUE(start_openbox()) << "openbox did not start";
  start();
  ASSERT_TRUE(app_->wait_element(kSetup, Role::kEntry, "EMAIL")) << screen(kSetup);
  pid_t page = page_process_of(app_->pid());
  for (int crash = 1; crash <= 4; ++crash) {
    ASSERT_GT(page, 0) << "no page process before crash " << crash << screen(kSetup);
    ASSERT_EQ(kill(page, SIGKILL), 0);
    if (crash == 4) break;
    const pid_t dead = page;
    ASSERT_TRUE(eventually([&] {
      page = page_process_of(app_->pid());
      return page > 0 && page != dead;
    })) << "the setup page was not loaded again after crash "
        << crash << screen(kSetup);
    // Loaded, as a page that crashes has (see crash_bar_page).
    ASSERT_TRUE(app_->wait_element(kSetup, Role::kEntry, "EMAIL")) << screen(kSetup);
  }
  ASSERT_TRUE(eventually([&] {
    return app_->notice_text().find("The setup window stopped working") != std::string::npos;
  })) << "no message says why the setup window went"
      << app_->log();
  EXPECT_NE(app_->notice_text().find("Vantrelo quits when you close this message"),
            std::string::npos)
      << app_->notice_text();
  // The program's only window is found in the taskbar.
  const std::string state = message_window_state();
  ASSERT_FALSE(state.empty());
  EXPECT_EQ(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  EXPECT_TRUE(app_->wait_showing(kSetup, false)) << "the dead page's window is still shown";
  shot("setup-window-gone");
  ASSERT_TRUE(app_->press_notice_button("Close")) << app_->notice_text();
  auto quit = app_->wait_exit();
  ASSERT_TRUE(quit) << "still running after the message was closed" << still_running();
  EXPECT_EQ(*quit, 0);
}

// How the user ends a session: the global shortcut, or the tray's menu.
struct EndRoad {
  const char* name;
  bool tray;
};

class EndWithoutTheBar : public PageCrashRoads, public ::testing::WithParamInterface<EndRoad> {};

// The bar's page is gone (its process crashed, and the one that replaces it is held before the
// page has loaded): End from the shortcut or the tray still ends the session, and the tray
// offers End for as long as a session is active, recording or not.
TEST_P(EndWithoutTheBar, EndsTheSession) {
  const EndRoad& road = GetParam();
  PanelBus panel;
  if (road.tray) panel.start_watcher();
  start();
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(start_session(""));
  ASSERT_TRUE(app_->wait_showing(kSetup, false)) << screen(kSetup);
  ASSERT_TRUE(eventually([&] {
    return recorded_sources(app_->pid()) == std::vector<std::string>{"speaker.monitor"};
  })) << "recording "
      << joined(recorded_sources(app_->pid())) << screen(kOverlay);

  std::string item, path;
  int end_id = -1;
  const auto end_item = [&] {
    for (const auto& e : panel.menu_layout(item, path))
      if (e.label == "End Session") return std::optional<MenuEntry>(e);
    return std::optional<MenuEntry>();
  };
  const auto tray_says = [&](std::string_view status, bool end_enabled) {
    return eventually([&] {
      bool status_shown = false;
      for (const auto& e : panel.menu_layout(item, path)) status_shown |= e.label == status;
      auto end = end_item();
      return status_shown && end && end->enabled == end_enabled;
    });
  };
  if (road.tray) {
    std::tie(item, path) = tray_menu(panel);
    ASSERT_FALSE(path.empty()) << "the tray icon never registered, or has no menu";
    ASSERT_TRUE(tray_says("Listening to system audio", true));
    // Nothing recorded any more, and still a session to end.
    ASSERT_TRUE(app_->press(kOverlay, Role::kCheckBox, kListenSwitch)) << screen(kOverlay);
    ASSERT_TRUE(eventually([&] { return recorded_sources(app_->pid()).empty(); }))
        << "still recording " << joined(recorded_sources(app_->pid()));
    EXPECT_TRUE(tray_says("Idle \u2014 nothing is being recorded", true))
        << "the tray does not offer End during the session";
    end_id = end_item().value_or(MenuEntry{}).id;
  }

  // The bar's page process dies, and the one that replaces it is held before it has loaded the
  // page: for now there is no page to take End.
  const pid_t dead = bar_page_process();
  ASSERT_GT(dead, 0) << "no page process under the program";
  ASSERT_EQ(kill(dead, SIGKILL), 0);
  const HeldProcess held = hold_next_page_process(app_->pid(), dead);
  ASSERT_GT(held.pid(), 0) << "no page process came in its place" << app_->log();

  if (road.tray) {
    ASSERT_TRUE(panel.menu_click(item, path, end_id));
  } else {
    ASSERT_TRUE(desk_.key("ctrl+shift+x"));
  }
  EXPECT_TRUE(app_->wait_element(kSetup, Role::kPushButton, "Start Vantrelo")) << screen(kSetup);
  EXPECT_TRUE(app_->wait_no_text(kSetup, "End the session to come back here")) << screen(kSetup);
  EXPECT_TRUE(eventually([&] { return recorded_sources(app_->pid()).empty(); }))
      << "still recording " << joined(recorded_sources(app_->pid()));
  if (road.tray) {
    EXPECT_TRUE(tray_says("Idle \u2014 nothing is being recorded", false));
  }
  EXPECT_NE(app_->log().find("the session is ended without it"), std::string::npos) << app_->log();
  shot("session-ended");
}

INSTANTIATE_TEST_SUITE_P(PageCrash, EndWithoutTheBar,
                         ::testing::Values(EndRoad{"Shortcut", false}, EndRoad{"TrayMenu", true}),
                         [](const ::testing::TestParamInfo<EndRoad>& info) {
                           return info.param.name;
                         });

// The page process the setup page and the hidden bar share crashes after a session has ended:
// the bar's page, loaded again, would start listening as a session's bar does, with no session
// and nothing on screen.
TEST_F(PageCrashRoads, ABarAtRestWhosePageCrashesRecordsNothing) {
  ASSERT_NO_FATAL_FAILURE(session_with_both_sources());
  click(kOverlay, Role::kPushButton, kEndSession);
  ASSERT_TRUE(app_->wait_element(kSetup, Role::kPushButton, "Start Vantrelo")) << screen(kSetup);
  ASSERT_TRUE(eventually([&] { return recorded_sources(app_->pid()).empty(); }))
      << "still recording " << joined(recorded_sources(app_->pid()));
  const pid_t shared = page_process_of(app_->pid());
  ASSERT_GT(shared, 0) << "no page process under the program";
  const auto crashed = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(shared, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    return app_->log().find("the setup page's engine process crashed") != std::string::npos;
  })) << app_->log();
  ASSERT_TRUE(app_->wait_element(kSetup, Role::kPushButton, "Start Vantrelo")) << screen(kSetup);
  // Both pages load again on one new process: a bar's page loaded again would start listening
  // about when the setup page is back. Looked at for as long again as that took, 5 s at least.
  const auto back_after = std::chrono::steady_clock::now() - crashed;
  const auto until =
      std::chrono::steady_clock::now() +
      std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(5), back_after);
  std::vector<std::string> recorded;
  while ((recorded = recorded_sources(app_->pid())).empty() &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(joined(recorded), "[]") << app_->log();
  shot("at-rest-after-crash");
}

// A crashed bar's page whose new engine process stalls before it has loaded the page (held
// stopped here), after `earlier` crashes within the same minute; `at_once`: held as soon as it
// is there, before it has handed itself over to the engine.
struct StalledReload {
  const char* name;
  int earlier;
  bool at_once = false;
};

class StalledBarPage : public PageCrashRoads,
                       public ::testing::WithParamInterface<StalledReload> {};

// The bar's page crashes during a session and the process that comes in its place stalls
// before the page has loaded, under a window manager without a tray, no shortcut used.
// Meanwhile the bar does not show the dead page's picture (listening, a red End that does
// nothing) as if it were live; and the program does not wait for the page for ever: past a
// bound the stall counts as one more crash, so the bar comes back on a new process and its End
// ends the session, or, at the limit, the session ends with the message.
TEST_P(StalledBarPage, IsNotShownAsLiveAndIsGivenUpWithinABound) {
  const StalledReload& row = GetParam();
  // Most of what the live bar drew still there: the dead page's picture standing.
  constexpr double kAsLive = 0.8;
  ASSERT_TRUE(start_openbox()) << "openbox did not start";
  start();
  ASSERT_NO_FATAL_FAILURE(sign_in());
  click(kSetup, Role::kPushButton, "Start Vantrelo");
  ASSERT_TRUE(app_->wait_showing(kSetup, false)) << screen(kSetup);
  ASSERT_TRUE(eventually([&] {
    return app_->checked(kOverlay, Role::kCheckBox, kListenSwitch) == std::optional<bool>(true);
  })) << screen(kOverlay);
  for (int crash = 1; crash <= row.earlier; ++crash)
    ASSERT_GT(crash_bar_page(true), 0)
        << "the bar's page was not loaded again after crash " << crash << screen(kOverlay);
  ASSERT_TRUE(eventually([&] {
    return recorded_sources(app_->pid()) == std::vector<std::string>{"speaker.monitor"};
  })) << "recording "
      << joined(recorded_sources(app_->pid())) << screen(kOverlay);
  const std::string bar = managed_bar();
  ASSERT_FALSE(bar.empty()) << "the bar is not the program's one window";
  const std::optional<Box> box = window_box(desk_.display(), bar);
  ASSERT_TRUE(box) << "the bar's window has no place on screen";
  // The bar as it stands, once two pictures in a row agree (on a busy machine one may catch the
  // page as it turns listening on); and what lies under its gutter, away from it.
  fs::path live;
  unsigned background = 0;
  ASSERT_TRUE(eventually([&] {
    const fs::path earlier = shot("live-earlier");
    background = pixel_at(earlier, 5, 5).value_or(0);
    live = shot("live");
    return share_kept(earlier, live, *box, background) >= 0.95;
  })) << "the bar's picture never stood still";

  const pid_t dead = bar_page_process();
  ASSERT_GT(dead, 0) << "no page process under the program";
  ASSERT_EQ(kill(dead, SIGKILL), 0);
  const HeldProcess held = hold_next_page_process(app_->pid(), dead, row.at_once);
  ASSERT_GT(held.pid(), 0) << "no page process came in its place" << app_->log();
  // Looked at while the program still waits for the held page (until it says it gave up).
  constexpr std::string_view kGaveUp = "did not load within";
  double kept = 1;
  const bool gone = eventually(
      [&] {
        if (app_->log().find(kGaveUp) != std::string::npos) return true;
        kept = share_kept(live, shot("page-away"), *box, background);
        return kept < kAsLive;
      },
      Seconds(60));
  EXPECT_TRUE(gone && kept < kAsLive)
      << "the dead page's picture stood while its page was away: " << kept * 100
      << " % of what the live bar drew" << app_->log();

  if (row.earlier == 0) {
    // The bar back on a new process, drawn again, and its End ends the session.
    ASSERT_TRUE(eventually([&] { return app_->log().find(kGaveUp) != std::string::npos; }))
        << "the program waits for the stalled page for ever" << app_->log();
    ASSERT_TRUE(app_->wait_element(kOverlay, Role::kPushButton, kEndSession)) << screen(kOverlay);
    EXPECT_NE(bar_page_process(), held.pid()) << "the bar is back on the held process";
    // As much drawn as before (not the same picture: a new page turns listening on again, its
    // timer goes on).
    const std::size_t before = pixels_drawn(live, *box, background);
    std::size_t now = 0;
    EXPECT_TRUE(eventually([&] {
      now = pixels_drawn(shot("page-back"), *box, background);
      return now >= before * 4 / 5;
    })) << "the bar is not drawn again: "
        << now << " of its pixels drawn, " << before << " before" << screen(kOverlay);
    click(kOverlay, Role::kPushButton, kEndSession);
  } else {
    // At the limit: the message, and the setup window back.
    EXPECT_TRUE(eventually([&] {
      return app_->notice_text().find("The bar stopped working") != std::string::npos;
    })) << "no message says why the bar went"
        << app_->log();
  }
  EXPECT_TRUE(app_->wait_element(kSetup, Role::kPushButton, "Start Vantrelo")) << screen(kSetup);
  EXPECT_TRUE(app_->wait_no_text(kSetup, "End the session to come back here")) << screen(kSetup);
  EXPECT_TRUE(eventually([&] { return recorded_sources(app_->pid()).empty(); }))
      << "still recording " << joined(recorded_sources(app_->pid()));
  // The stalled process the program ended is gone, held stopped as it is.
  EXPECT_TRUE(eventually([&] { return process_gone(held.pid()); }, Seconds(20)))
      << "the held page process " << held.pid() << " is still there" << app_->log();
  shot("session-ended");
}

INSTANTIATE_TEST_SUITE_P(PageCrash, StalledBarPage,
                         ::testing::Values(StalledReload{"ComesBackOnANewProcess", 0},
                                           StalledReload{"HeldAsItStartsComesBack", 0, true},
                                           StalledReload{"EndsTheSessionAtTheLimit", 2}),
                         [](const ::testing::TestParamInfo<StalledReload>& info) {
                           return info.param.name;
                         });

class HungBarPage : public PageCrashRoads, public ::testing::WithParamInterface<EndRoad> {};

// During a session, under openbox, the live bar's page process is held stopped (alive, no
// crash): its page answers nothing, so the bar's own End is out of reach. End from the shortcut
// or the tray still ends the session within a bound: nothing records any more, the tray is idle,
// the setup window is back, and the held process is gone.
TEST_P(HungBarPage, EndFromTheShortcutOrTheTrayEndsTheSession) {
  const EndRoad& road = GetParam();
  PanelBus panel;
  if (road.tray) panel.start_watcher();
  ASSERT_TRUE(start_openbox()) << "openbox did not start";
  start();
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(start_session(""));
  ASSERT_TRUE(app_->wait_showing(kSetup, false)) << screen(kSetup);
  ASSERT_TRUE(eventually([&] {
    return recorded_sources(app_->pid()) == std::vector<std::string>{"speaker.monitor"};
  })) << "recording "
      << joined(recorded_sources(app_->pid())) << screen(kOverlay);
  std::string item, path;
  int end_id = -1;
  if (road.tray) {
    std::tie(item, path) = tray_menu(panel);
    ASSERT_FALSE(path.empty()) << "the tray icon never registered, or has no menu";
    ASSERT_TRUE(eventually([&] {
      return tray_status(panel, item, path) == "Listening to system audio";
    })) << tray_status(panel, item, path);
    end_id = tray_item_id(panel, item, path, "End Session");
    ASSERT_GE(end_id, 0);
  }
  shot("live");

  const pid_t page = bar_page_process();
  ASSERT_GT(page, 0) << "no page process under the program";
  ASSERT_EQ(kill(page, SIGSTOP), 0);
  const HeldProcess held(page);
  const auto ended_at = std::chrono::steady_clock::now();
  if (road.tray) {
    ASSERT_TRUE(panel.menu_click(item, path, end_id));
  } else {
    ASSERT_TRUE(desk_.key("ctrl+shift+x"));
  }
  // Within a bound (generous: the program gives the page two seconds).
  EXPECT_TRUE(eventually([&] { return recorded_sources(app_->pid()).empty(); }, Seconds(30)))
      << "still recording " << joined(recorded_sources(app_->pid())) << app_->log();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - ended_at).count();
  EXPECT_TRUE(app_->wait_element(kSetup, Role::kPushButton, "Start Vantrelo")) << screen(kSetup);
  EXPECT_TRUE(app_->wait_no_text(kSetup, "End the session to come back here")) << screen(kSetup);
  if (road.tray) {
    EXPECT_TRUE(eventually([&] {
      return tray_status(panel, item, path) == "Idle \u2014 nothing is being recorded";
    })) << tray_status(panel, item, path);
  }
  EXPECT_TRUE(eventually([&] { return process_gone(page); }, Seconds(20)))
      << "the held page process " << page << " is still there" << app_->log();
  EXPECT_NE(app_->log().find("the session is ended without it"), std::string::npos) << app_->log();
  std::cout << "nothing recorded " << took << " s after End\n";
  shot("session-ended");
}

INSTANTIATE_TEST_SUITE_P(PageCrash, HungBarPage,
                         ::testing::Values(EndRoad{"Shortcut", false}, EndRoad{"TrayMenu", true}),
                         [](const ::testing::TestParamInfo<EndRoad>& info) {
                           return info.param.name;
                         });

// A page's engine process that dies before its page has loaded: at the start of the program,
// or just after Start as the bar's page (which shares the setup page's process) loads. Seen
// under load, the road the reload exists for.
struct EarlyCrash {
  const char* name;
  // The bar's page, `after` its window appeared; else the setup page's, at its launch.
  bool bar;
  Millis after;
  bool hogs;  // CPU hogs on every core beside the program
  bool tray;  // a panel with a tray beside the window manager
};

class EarlyPageCrash : public PageCrashRoads, public ::testing::WithParamInterface<EarlyCrash> {
 protected:
  std::unique_ptr<Background> hogs() {
    return GetParam().hogs ? std::make_unique<Background>(
                                 std::vector<std::string>{"stress-ng", "--cpu", "0", "--quiet"})
                           : nullptr;
  }
};

// Whatever the moment the page's process dies, the page comes back (or the program says what
// became of it), and a session the user started can be ended from the keyboard.
TEST_P(EarlyPageCrash, ThePageComesBackAndTheSessionCanBeEnded) {
  const EarlyCrash& row = GetParam();
  PanelBus panel;
  if (row.tray) panel.start_watcher();
  ASSERT_TRUE(start_openbox()) << "openbox did not start";
  if (!row.bar) {
    auto load = hogs();
    start();
    // Killed during its first load, once it runs a second thread: before that the engine is
    // still handing the process over, and takes the whole program down with it.
    pid_t page = 0;
    ASSERT_TRUE(wait_until(
        [&] {
          page = page_process_of(app_->pid());
          return page > 0 && thread_count(page) >= 2;
        },
        Millis(1)))
        << "no page process under the program" << app_->log();
    ASSERT_EQ(kill(page, SIGKILL), 0);
    const bool back = eventually(
        [&] { return !app_->running() || app_->find(kSetup, Role::kEntry, "EMAIL").has_value(); });
    shot("setup-page-after-crash");
    ASSERT_TRUE(back && app_->running()) << "the setup page never came back" << screen(kSetup);
    load.reset();
    sign_in();
    return;
  }
  start();
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const pid_t shared = page_process_of(app_->pid());
  ASSERT_GT(shared, 0) << "no page process under the program";
  auto button = app_->wait_element(kSetup, Role::kPushButton, "Start Vantrelo");
  ASSERT_TRUE(button) << screen(kSetup);
  auto load = hogs();
  const std::vector<std::string> before = shown_windows(desk_.display(), app_->pid());
  ASSERT_TRUE(desk_.click(*button));
  // The bar's window is made and its page starts loading in the same step; it is looked for as
  // often as can be, for the moment to hold.
  ASSERT_TRUE(wait_until(
      [&] {
        for (const std::string& id : shown_windows(desk_.display(), app_->pid()))
          if (std::find(before.begin(), before.end(), id) == before.end()) return true;
        return false;
      },
      Millis(1)))
      << "the bar never appeared" << screen(kSetup);
  std::this_thread::sleep_for(row.after);
  ASSERT_EQ(kill(shared, SIGKILL), 0);
  const bool back = eventually([&] {
    return !app_->running() || app_->find(kOverlay, Role::kPushButton, kEndSession).has_value() ||
           app_->notice_text().find("The bar stopped working") != std::string::npos;
  });
  shot("bar-after-crash");
  ASSERT_TRUE(back && app_->running()) << "the bar's page never came back, and nothing said so"
                                       << screen(kOverlay) << screen(kSetup);
  load.reset();
  // The session ends from the keyboard, whoever answers it.
  desk_.key("ctrl+shift+x");
  EXPECT_TRUE(app_->wait_element(kSetup, Role::kPushButton, "Start Vantrelo")) << screen(kSetup);
  EXPECT_TRUE(app_->wait_no_text(kSetup, "End the session to come back here")) << screen(kSetup);
  EXPECT_TRUE(eventually([&] { return recorded_sources(app_->pid()).empty(); }))
      << "still recording " << joined(recorded_sources(app_->pid()));
  shot("session-ended");
}

INSTANTIATE_TEST_SUITE_P(
    PageCrash, EarlyPageCrash,
    ::testing::Values(EarlyCrash{"SetupAtLaunch", false, Millis(0), false, true},
                      EarlyCrash{"SetupAtLaunchUnderLoad", false, Millis(0), true, false},
                      EarlyCrash{"Bar50ms", true, Millis(50), false, true},
                      EarlyCrash{"Bar200ms", true, Millis(200), false, true},
                      EarlyCrash{"Bar400ms", true, Millis(400), false, false},
                      EarlyCrash{"Bar50msUnderLoad", true, Millis(50), true, false},
                      EarlyCrash{"Bar200msUnderLoad", true, Millis(200), true, false},
                      EarlyCrash{"Bar400msUnderLoad", true, Millis(400), true, true}),
    [](const ::testing::TestParamInfo<EarlyCrash>& info) { return info.param.name; });

}  // namespace
}  // namespace vantrelo::testing
