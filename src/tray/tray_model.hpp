#pragma once
// What the tray and the global shortcuts show and do, as tables: the menu, the status texts by
// recording state, what each action does, and which key presses are ours. No display needed.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vantrelo {

struct TrayMenuEntry {
  std::string_view id;  // "" for a separator
  std::string_view text;
  bool enabled = false;
  std::string_view accelerator;  // in the accelerator syntax, "" for none
  bool separator() const { return id.empty(); }
};
const std::array<TrayMenuEntry, 13>& tray_menu_entries();

struct TrayStatus {
  std::string_view text;
  bool end_enabled = false;
  bool active_icon = false;
};
// `listening`: the system audio is captured; `mic`: the microphone is; `session`: a session is
// active. "End Session" is offered while either records or a session is active: a session whose
// bar is gone is ended from there too.
TrayStatus tray_status(bool listening, bool mic, bool session);
// "Vantrelo — " and the status text.
std::string tray_tooltip_text(std::string_view status_text);

inline constexpr std::string_view kTrayIconId = "main";
inline constexpr std::string_view kTrayActiveIconAsset = "tray/tray-active.png";
inline constexpr std::string_view kTrayIdleIconAsset = "tray/tray-idle.png";

// What run_tray_action does for an action name.
enum class TrayEffect {
  Nothing,
  PushToOverlay,
  // Pushed to "overlay" like PushToOverlay; where the bar's page cannot take it, the session is
  // ended without it.
  EndSession,
  TypingMode,
  ToggleOverlay,
  OpenSetup,
  Capture,
  Quit
};
struct TrayActionPlan {
  TrayEffect effect = TrayEffect::Nothing;
  std::string_view event;  // the event pushed to "overlay" (PushToOverlay, EndSession, Capture)
};
TrayActionPlan tray_action_plan(std::string_view action);
inline constexpr std::string_view kCapturingScreenText = "Capturing screen...";

// ---- global shortcuts ----

// Modifiers that count for a shortcut; Caps Lock and Num Lock never do.
enum ShortcutModifier : unsigned {
  kModShift = 1,
  kModControl = 2,
  kModAlt = 4,
  kModSuper = 8,
  kModOther = 16,  // any further modifier (AltGr, Hyper, ...)
};

struct Shortcut {
  unsigned modifiers = 0;
  char key = 0;  // the letter, upper case
};

struct ShortcutRow {
  char key;
  std::string_view key_name;  // "KeyH"
  std::string_view action;
};
// In registration order: H toggle, S capture, A ask, T type, X end, L pause, O open.
const std::array<ShortcutRow, 7>& shortcut_actions();

enum class KeyState { Pressed, Released };
// The action of a shortcut event: pressed, exactly Control+Shift, a key of the table.
std::optional<std::string_view> shortcut_action(const Shortcut& shortcut, KeyState state);

// The modifiers of an X11 key event state; Lock and the Num Lock modifier are dropped.
unsigned modifiers_from_x11_state(unsigned state, unsigned num_lock_mask);

// The line for a shortcut another program holds.
std::string shortcut_taken_line(std::string_view key_name, std::string_view error);

// Tray icon events: only a released left click acts.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  enum class Button { Left, Right, Middle } button = Button::Left;
  KeyState state = KeyState::Released;  // of the button
};
bool tray_icon_event_acts(const TrayIconEvent& event);

}  // namespace vantrelo
