// Settings channels: the pages' view of the settings, saving the ones a page may change, the
// clipboard, and a few fixed answers.
#include <algorithm>
#include <array>

#include "app/app_state.hpp"
#include "autostart/autostart.hpp"
#include "config/config_store.hpp"
#include "ipc/channel_table.hpp"
#include "ipc/replies.hpp"
#include "secret/storage_key.hpp"
#include "shell/shell.hpp"
#include "token/token_store.hpp"
#include "tray/tray_model.hpp"
#include "util/text.hpp"
#include "windows/windows.hpp"

namespace vantrelo {

inline constexpr std::array<std::string_view, 23> SAVE_CONFIG_KEYS = {
    "model",         "language",       "translateTo",
    "resumeData",    "jobDescription", "customInstructions",
    "extraInfo",     "additionalInfo", "extraFiles",
    "autoListen",    "showTranscript", "chatMode",
    "glassStrength", "overlayOpacity", "chatFontScale",
    "focusMode",     "minimizeToTray", "startWithSystem",
    "notes",         "theme",          "hideCursorInShare",
    "verbatimTidy",  "transcriptOpen"};

inline constexpr std::size_t COPY_TEXT_LIMIT = 2000000;

namespace {

Json config_view(AppState& app, bool has_token) {
  ConfigStore& config = *app.config;
  Json view = Json::object();
  view["serverUrl"] = resolve_server_url(config);
  Json unlocked = get_config_value(config, "serverUrlUnlocked");
  view["serverUrlUnlocked"] = unlocked.is_boolean() ? unlocked : Json(false);
  view["hasToken"] = has_token;
  // False once this run is known to have no storage key (never waits for the keyring's unlock).
  const std::optional<bool> key = storage_key_known();
  view["keyringAvailable"] = !key || *key;
  view["portable"] = false;
  view["buildNumber"] = "1";
  for (auto key : SAVE_CONFIG_KEYS) view[std::string(key)] = get_config_value(config, key);
  return view;
}

// The view where the call arrives, unless the token file has not been read yet (that read
// may wait for the keyring), or the setup page asks before the bus was asked whether there is
// a keyring: its first answer must say whether this run stores everything plain, even when
// nothing needs the key yet (the records of an earlier run without one are plain).
std::optional<Json> config_view_at_once(CallContext& call) {
  AppState& app = *call.app;
  std::optional<bool> has_token = app.token ? app.token->known_presence() : false;
  if (!has_token) return std::nullopt;
  if (call.caller == kSetupLabel && !keyring_checked()) return std::nullopt;
  return config_view(app, *has_token);
}

}  // namespace

Json build_config_view(AppState& app) {
  return config_view(app, app.token && !app.token->get_token().empty());
}

Json copy_to_clipboard(const std::string& text) {
  Status copied = shell::set_clipboard_text(text);
  if (!copied) return fail_reply(copied.error());
  return Json{{"success", true}};
}

namespace {

Json config_view_in_pool(CallContext& call) {
  if (call.caller == kSetupLabel) check_keyring_on_bus();
  return build_config_view(*call.app);
}

bool is_save_config_key(std::string_view key) {
  return std::find(SAVE_CONFIG_KEYS.begin(), SAVE_CONFIG_KEYS.end(), key) != SAVE_CONFIG_KEYS.end();
}

Json save_config(CallContext& call) {
  AppState& app = *call.app;
  Json rejected = Json::array();
  const Json& payload = call.payload;
  if (!payload.is_object()) return Json{{"success", true}, {"rejected", rejected}};
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (is_save_config_key(it.key()))
      set_config_value(*app.config, it.key(), it.value());
    else
      rejected.push_back(it.key());
  }
  if (payload.contains("startWithSystem"))
    set_start_with_system(get_config_bool(*app.config, "startWithSystem"));
  if (payload.contains("hideCursorInShare")) refresh_cursor_masking(app);
  if (payload.contains("theme")) {
    Json theme = get_config_value(*app.config, "theme");
    for (auto label : {kSetupLabel, kOverlayLabel})
      if (label != call.caller) emit_to_window(app, label, "vantrelo:themeChanged", theme);
  }
  return Json{{"success", true}, {"rejected", rejected}};
}

Json copy_text(CallContext& call) {
  const Json& text = call.payload;
  if (!text.is_string() || text.get_ref<const std::string&>().empty())
    return fail_reply("Nothing to copy");
  const std::string& s = text.get_ref<const std::string&>();
  if (char_count(s) > COPY_TEXT_LIMIT) return fail_reply("Too large to copy");
  return copy_to_clipboard(s);
}

Json cursor_native(CallContext& call) {
  Json hide = get_config_value(*call.app->config, "hideCursorInShare");
  return hide.is_boolean() ? Json(!hide.get<bool>()) : Json(false);
}

// What the desktop lets the windows do: whether the bar stays on top, and the shortcuts that
// are the program's here (the pages advertise no other).
Json window_state(CallContext& call) {
  AppState& app = *call.app;
  std::lock_guard lock(app.desktop_lock);
  Json shortcuts = Json::array();
  for (const auto& row : shortcut_actions()) {
    bool ours = std::find(app.desktop.shortcuts.begin(), app.desktop.shortcuts.end(), row.action) !=
                app.desktop.shortcuts.end();
    shortcuts.push_back(Json{{"action", std::string(row.action)},
                             {"keys", std::string("Ctrl+Shift+") + row.key},
                             {"registered", ours}});
  }
  return Json{{"alwaysOnTop", app.desktop.keeps_on_top},
              {"maximized", false},
              {"shortcuts", std::move(shortcuts)}};
}

}  // namespace

void add_settings_channels(ChannelTable& table) {
  table.add_at_once("vantrelo:getConfig", config_view_at_once, config_view_in_pool);
  table.add("vantrelo:saveConfig", save_config);
  table.add("vantrelo:copyText", copy_text);
  table.add_at_once("vantrelo:getWindowState", window_state);
  table.add_at_once("vantrelo:getCursorMasked", [](CallContext&) { return Json(false); });
  table.add_at_once("vantrelo:getCursorNative", cursor_native);
  table.add_at_once("vantrelo:perfReport", [](CallContext&) { return Json(); });
}

}  // namespace vantrelo
