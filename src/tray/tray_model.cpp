/*
 * Fixed tables and stateless functions behind the tray and the global shortcuts. Menu ids and the
 * actions of the shortcut rows are the same strings that tray_action_plan turns into effects, so a
 * menu click and a key press can share one plan. modifiers_from_x11_state brings an X11 state into
 * the form that shortcut_action compares exactly.
 */
#include "tray/tray_model.hpp"

namespace vantrelo {

const std::array<TrayMenuEntry, 13>& tray_menu_entries() {
  // The size is part of the declared return type, so a new entry changes the header too. "status"
  // and "end" start as tray_status describes them when nothing runs.
  static const std::array<TrayMenuEntry, 13> entries = {{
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
  }};
  return entries;
}

TrayStatus tray_status(bool listening, bool mic, bool session) {
  // The case of both sources comes first, because each single test below would match it too. With
  // neither, the session alone decides whether ending is offered.
  if (listening && mic) return {"Recording \u2014 microphone and system audio", true, true};
  if (listening) return {"Listening to system audio", true, true};
  if (mic) return {"Recording \u2014 microphone is live", true, true};
  return {"Idle \u2014 nothing is being recorded", session, false};
}

std::string tray_tooltip_text(std::string_view status_text) {
  return "Vantrelo \u2014 " + std::string(status_text);
}

TrayActionPlan tray_action_plan(std::string_view action) {
  if (action == "end") return {TrayEffect::EndSession, "vantrelo:triggerEndSession"};
  if (action == "ask") return {TrayEffect::PushToOverlay, "vantrelo:triggerAsk"};
  if (action == "pause") return {TrayEffect::PushToOverlay, "vantrelo:triggerToggleListen"};
  if (action == "type") return {TrayEffect::TypingMode, ""};
  if (action == "toggle") return {TrayEffect::ToggleOverlay, ""};
  if (action == "open") return {TrayEffect::OpenSetup, ""};
  if (action == "capture") return {TrayEffect::Capture, "vantrelo:statusUpdate"};
  if (action == "quit") return {TrayEffect::Quit, ""};
  // An unknown name, including "title" and "status", gives Nothing with an empty event.
  return {};
}

const std::array<ShortcutRow, 7>& shortcut_actions() {
  static const std::array<ShortcutRow, 7> rows = {{
      {'H', "KeyH", "toggle"},
      {'S', "KeyS", "capture"},
      {'A', "KeyA", "ask"},
      {'T', "KeyT", "type"},
      {'X', "KeyX", "end"},
      {'L', "KeyL", "pause"},
      {'O', "KeyO", "open"},
  }};
  return rows;
}

std::optional<std::string_view> shortcut_action(const Shortcut& shortcut, KeyState state) {
  if (state != KeyState::Pressed) return std::nullopt;
  // Equality rather than a mask test: Control+Shift is 3, so Control+Shift+Alt, which is 7, is
  // refused.
  if (shortcut.modifiers != (kModControl | kModShift)) return std::nullopt;
  for (const auto& row : shortcut_actions()) {
    if (row.key == shortcut.key) return row.action;
  }
  return std::nullopt;
}

unsigned modifiers_from_x11_state(unsigned state, unsigned num_lock_mask) {
  constexpr unsigned kShift = 1u << 0, kLock = 1u << 1, kControl = 1u << 2, kMod1 = 1u << 3,
                     kMod4 = 1u << 6;
  constexpr unsigned kAllMods = 0xFF;  // Shift, Lock, Control, Mod1..Mod5
  // Pointer button bits lie above the low eight and are dropped with the locks. With Num Lock on
  // 0x10, state 0x15 becomes 0x05, which yields Shift and Control.
  state &= kAllMods & ~kLock & ~num_lock_mask;
  unsigned out = 0;
  if (state & kShift) out |= kModShift;
  if (state & kControl) out |= kModControl;
  if (state & kMod1) out |= kModAlt;
  if (state & kMod4) out |= kModSuper;
  // Leftover modifiers such as Mod5 are kept as one bit, so that they spoil an exact match instead
  // of vanishing.
  if (state & ~(kShift | kControl | kMod1 | kMod4)) out |= kModOther;
  return out;
}

std::string shortcut_taken_line(std::string_view key_name, std::string_view error) {
  return "[shortcuts] " + std::string(key_name) + " is taken by another app: " + std::string(error);
}

bool tray_icon_event_acts(const TrayIconEvent& e) {
  return e.kind == TrayIconEvent::Kind::Click && e.button == TrayIconEvent::Button::Left &&
         e.state == KeyState::Released;
}

}  // namespace vantrelo
