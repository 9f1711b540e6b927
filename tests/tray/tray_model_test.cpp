/*
 * Checks the tray's menu, status line, action plans, shortcut matching and icon clicks as plain
 * data, opening no window and building no tray. Each test holds a table of inputs with the
 * expected results and walks it in a loop, so a change of wording, order or key in the model has
 * to be made in the table too. The ids in the menu table are the strings the action table feeds to
 * the planner, and the shortcut table leads to those same strings. The tests share no state and
 * can run in any order.
 */
#include "tray/tray_model.hpp"

#include <gtest/gtest.h>

namespace vantrelo {
namespace {

// Position counts here as well as content, since rows are compared by index. The table is the idle
// state: the status row carries the text for nothing being recorded, and "end" starts disabled
// just as the idle status says. Rows with an empty id are the separators, at indexes 2, 9 and 11.
TEST(TrayModel, MenuTable) {
  struct Row {
    const char* id;
    const char* text;
    bool enabled;
    const char* accelerator;
  };
  const Row expected[] = {
      {"title", "Vantrelo", false, ""},
      {"status", "Idle \u2014 nothing is being recorded", false, ""},
      {"", "", false, ""},
      {"end", "End Session", false, "CmdOrCtrl+Shift+X"},
      {"pause", "Pause / Resume Listening", true, "CmdOrCtrl+Shift+L"},
      {"toggle", "Toggle Overlay", true, "CmdOrCtrl+Shift+H"},
      {"ask", "Ask", true, "CmdOrCtrl+Shift+A"},
      {"type", "Type a message", true, "CmdOrCtrl+Shift+T"},
      {"capture", "Capture Screen", true, "CmdOrCtrl+Shift+S"},
      {"", "", false, ""},
      {"open", "Open Setup", true, "CmdOrCtrl+Shift+O"},
      {"", "", false, ""},
      {"quit", "Quit Vantrelo", true, ""},
  };
  const auto& entries = tray_menu_entries();
  // This has to stop the test on a mismatch, because the loop runs to the size of entries and
  // would read past the end of a shorter expected array.
  ASSERT_EQ(entries.size(), std::size(expected));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].id, expected[i].id);
    // The string_view compares by content; the empty literal is still a non-null pointer, so
    // testing the pointer itself would not find the separators.
    EXPECT_EQ(entries[i].separator(), std::string_view(expected[i].id).empty());
    EXPECT_EQ(entries[i].text, expected[i].text);
    EXPECT_EQ(entries[i].enabled, expected[i].enabled);
    EXPECT_EQ(entries[i].accelerator, expected[i].accelerator);
  }
}

// The text follows from listening and mic alone. The icon is active when either of them is on,
// while ending is enabled when either is on or a session exists, which is why the row false,
// false, true gives an enabled end item with an inactive icon.
TEST(TrayModel, StatusByRecordingState) {
  struct Case {
    bool listening, mic, session;
    const char* text;
    bool end_enabled, active;
  };
  const Case cases[] = {
      {true, true, false, "Recording \u2014 microphone and system audio", true, true},
      {true, false, false, "Listening to system audio", true, true},
      {false, true, false, "Recording \u2014 microphone is live", true, true},
      {false, false, false, "Idle \u2014 nothing is being recorded", false, false},
      // A session with nothing recorded (its bar gone, or its sources switched off) can still
      // be ended from the tray.
      {false, false, true, "Idle \u2014 nothing is being recorded", true, false},
      {true, false, true, "Listening to system audio", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TrayStatus s = tray_status(c.listening, c.mic, c.session);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.end_enabled, c.end_enabled);
    EXPECT_EQ(s.active_icon, c.active);
    // The three escaped bytes are the em dash in UTF-8. The space after the last one also ends the
    // hex escape, which would otherwise swallow a following hex digit.
    EXPECT_EQ(tray_tooltip_text(s.text), std::string("Vantrelo \xE2\x80\x94 ") + c.text);
  }
}

// Ids match by exact case, so "Toggle" plans nothing although "toggle" does, and unknown or empty
// ids give Nothing rather than an error. An empty event means the plan itself names no event to
// push.
TEST(TrayModel, ActionTable) {
  struct Case {
    const char* action;
    TrayEffect effect;
    const char* event;
  };
  const Case cases[] = {
      {"end", TrayEffect::EndSession, "vantrelo:triggerEndSession"},
      {"ask", TrayEffect::PushToOverlay, "vantrelo:triggerAsk"},
      {"pause", TrayEffect::PushToOverlay, "vantrelo:triggerToggleListen"},
      {"type", TrayEffect::TypingMode, ""},
      {"toggle", TrayEffect::ToggleOverlay, ""},
      {"open", TrayEffect::OpenSetup, ""},
      {"capture", TrayEffect::Capture, "vantrelo:statusUpdate"},
      {"quit", TrayEffect::Quit, ""},
      {"title", TrayEffect::Nothing, ""},
      {"Toggle", TrayEffect::Nothing, ""},
      {"", TrayEffect::Nothing, ""},
  };
  for (const auto& c : cases) {
    TrayActionPlan p = tray_action_plan(c.action);
    EXPECT_EQ(p.effect, c.effect) << c.action;
    EXPECT_EQ(p.event, c.event) << c.action;
  }
  EXPECT_EQ(kCapturingScreenText, "Capturing screen...");
}

// The row order is pinned too. The last check fixes the log line for a combination that could not
// be grabbed, built from the key name and the error text.
TEST(Shortcuts, Table) {
  // The columns are the key, its key name and the action id.
  const char* expected[][3] = {{"H", "KeyH", "toggle"}, {"S", "KeyS", "capture"},
                               {"A", "KeyA", "ask"},    {"T", "KeyT", "type"},
                               {"X", "KeyX", "end"},    {"L", "KeyL", "pause"},
                               {"O", "KeyO", "open"}};
  const auto& rows = shortcut_actions();
  ASSERT_EQ(rows.size(), 7u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(std::string(1, rows[i].key), expected[i][0]);
    EXPECT_EQ(rows[i].key_name, expected[i][1]);
    EXPECT_EQ(rows[i].action, expected[i][2]);
  }
  EXPECT_EQ(shortcut_taken_line("KeyH", "grabbed"),
            "[shortcuts] KeyH is taken by another app: grabbed");
}

// Each case takes the same two steps as a key event: raw X state to modifiers, then modifiers and
// key to an action. Lock bits drop out, but the rest must be exactly Control+Shift. State 4+1+2+16
// = 23 with T still gives "type", while 4+1+8 = 13 with H keeps Alt and gives nothing.
TEST(Shortcuts, Matcher) {
  // X11 state bits: Shift 1, Lock 2, Control 4, Mod1 (Alt) 8, Mod2 (Num Lock here) 16, Mod4 64.
  constexpr unsigned kNumLock = 16;
  struct Case {
    const char* name;
    unsigned x11_state;
    char key;
    KeyState state;
    const char* action;  // nullptr: nothing
  };
  const Case cases[] = {
      {"press", 4 | 1, 'H', KeyState::Pressed, "toggle"},
      {"release", 4 | 1, 'H', KeyState::Released, nullptr},
      {"Num Lock on", 4 | 1 | kNumLock, 'S', KeyState::Pressed, "capture"},
      {"Caps Lock on", 4 | 1 | 2, 'A', KeyState::Pressed, "ask"},
      {"both locks", 4 | 1 | 2 | kNumLock, 'T', KeyState::Pressed, "type"},
      {"extra Alt", 4 | 1 | 8, 'H', KeyState::Pressed, nullptr},
      {"extra Super", 4 | 1 | 64, 'X', KeyState::Pressed, nullptr},
      {"extra Mod5", 4 | 1 | 128, 'L', KeyState::Pressed, nullptr},
      {"Control alone", 4, 'H', KeyState::Pressed, nullptr},
      {"Shift alone", 1, 'H', KeyState::Pressed, nullptr},
      {"no modifiers", 0, 'O', KeyState::Pressed, nullptr},
      {"other key", 4 | 1, 'Q', KeyState::Pressed, nullptr},
      {"open", 4 | 1, 'O', KeyState::Pressed, "open"},
      {"pause", 4 | 1, 'L', KeyState::Pressed, "pause"},
      {"end", 4 | 1, 'X', KeyState::Pressed, "end"},
      // Pointer buttons in the state are not modifiers.
      {"button held", 4 | 1 | 256, 'H', KeyState::Pressed, "toggle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Num Lock bit is passed in because X lets the keyboard's modifier mapping decide which
    // Mod bit it uses.
    Shortcut s{modifiers_from_x11_state(c.x11_state, kNumLock), c.key};
    auto action = shortcut_action(s, c.state);
    if (c.action) {
      // Stops before the next line dereferences an empty result.
      ASSERT_TRUE(action);
      EXPECT_EQ(*action, c.action);
    } else {
      EXPECT_FALSE(action);
    }
  }
  // Control+Shift+Alt handed in directly does nothing either.
  EXPECT_FALSE(shortcut_action({kModControl | kModShift | kModAlt, 'H'}, KeyState::Pressed));
}

// Each false row differs from the first in a single field, so a failure points at that field.
// Press and release both come as Click events, and acting on the release alone gives one action
// per click.
TEST(TrayModel, OnlyAReleasedLeftClickActs) {
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  struct Case {
    TrayIconEvent event;
    bool acts;
  };
  const Case cases[] = {
      {{K::Click, B::Left, KeyState::Released}, true},
      {{K::Click, B::Left, KeyState::Pressed}, false},
      {{K::Click, B::Right, KeyState::Released}, false},
      {{K::Click, B::Middle, KeyState::Released}, false},
      {{K::DoubleClick, B::Left, KeyState::Released}, false},
      {{K::Enter, B::Left, KeyState::Released}, false},
      {{K::Move, B::Left, KeyState::Released}, false},
      {{K::Leave, B::Left, KeyState::Released}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_icon_event_acts(c.event), c.acts);
}

}  // namespace
}  // namespace vantrelo
