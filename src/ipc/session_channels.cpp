// Session lifecycle channels: from the setup window to the overlay and back.
#include <chrono>

#include "app/app_state.hpp"
#include "audio/audio_capture.hpp"
#include "autostart/autostart.hpp"
#include "config/config_store.hpp"
#include "convo/index.hpp"
#include "convo/service.hpp"
#include "ipc/channel_table.hpp"
#include "ipc/replies.hpp"
#include "ipc/session_channels.hpp"
#include "shell/shell.hpp"
#include "shell/tasks.hpp"
#include "stt/speech_state.hpp"
#include "tray/tray.hpp"
#include "windows/windows.hpp"

namespace vantrelo {

inline constexpr std::chrono::milliseconds kCloseSetupAfterStart{400};

// The summary's id handed to set_active_conversation (no string id clears the active one).
std::optional<std::string> activate_summary_conversation(ConversationService& service,
                                                         const std::optional<Json>& summary) {
  if (!summary) return std::nullopt;
  return service.set_active_conversation(json_string(*summary, "id"));
}

Result<std::optional<std::string>> created_conversation_id(const Result<Json>& created) {
  if (!created) return fail(created.error());
  return json_string(*created, "id");
}

namespace {

enum class Copy { NotNull, NonEmptyString, NotNullNorFalse, AsBool };

struct CopiedSetting {
  const char* key;
  Copy rule;
};

// In this order; each copy rewrites the settings file.
constexpr CopiedSetting kStartSettings[] = {
    {"model", Copy::NotNull},
    {"language", Copy::NonEmptyString},
    {"translateTo", Copy::NotNull},
    {"chatMode", Copy::NonEmptyString},
    {"resumeData", Copy::NotNullNorFalse},
    {"jobDescription", Copy::NotNull},
    {"customInstructions", Copy::NotNull},
    {"extraInfo", Copy::NotNull},
    {"additionalInfo", Copy::NotNull},
    {"extraFiles", Copy::NotNull},
    {"autoListen", Copy::NotNull},
    {"showTranscript", Copy::NotNull},
    {"minimizeToTray", Copy::NotNull},
    {"startWithSystem", Copy::AsBool},
};

// Copies the session choices; true when "startWithSystem" was among them.
bool copy_start_settings(ConfigStore& config, const Json& payload) {
  bool start_with_system = false;
  for (const auto& s : kStartSettings) {
    const Json* v = json_member(payload, s.key);
    if (!v || v->is_null()) continue;
    switch (s.rule) {
      case Copy::NotNull:
        set_config_value(config, s.key, *v);
        break;
      case Copy::NonEmptyString:
        if (v->is_string() && !v->get_ref<const std::string&>().empty())
          set_config_value(config, s.key, *v);
        break;
      case Copy::NotNullNorFalse:
        if (!(v->is_boolean() && !v->get<bool>())) set_config_value(config, s.key, *v);
        break;
      case Copy::AsBool:
        set_config_value(config, s.key, v->is_boolean() && v->get<bool>());
        start_with_system = true;
        break;
    }
  }
  return start_with_system;
}

Json start(CallContext& call) {
  AppState& app = *call.app;
  ConversationService& service = *app.conversation_service;
  const Json& payload = call.payload;

  if (copy_start_settings(*app.config, payload))
    set_start_with_system(get_config_bool(*app.config, "startWithSystem"));
  service.prune_empty_conversations();
  const Json* chat_mode = json_member(payload, "chatMode");
  std::string mode = normalize_chat_mode(chat_mode ? *chat_mode : Json());
  std::string choice = json_string_or_empty(payload, "conversation");

  std::optional<std::string> session_id;
  bool chosen = false;
  if (choice == "history") {
    service.take_active_conversation();
    chosen = true;
  } else if (choice == "continue") {
    auto summaries = list_conversation_summaries(service.files());
    // Not a new chat in its place: the user asked for the last one.
    if (!summaries) return fail_reply(summaries.error());
    std::optional<Json> latest = find_latest_nonempty_summary(**summaries);
    if (latest) {
      session_id = activate_summary_conversation(service, latest);
      chosen = session_id.has_value();
    }
  }
  if (!chosen) {
    auto created = created_conversation_id(service.create_conversation(mode));
    if (!created) return fail_reply(created.error());
    session_id = *created;
  }

  // Marked before the bar is opened: a bar at rest whose page crashes is closed, not loaded
  // again, and one closed between being found here and being shown would leave the session
  // without a bar.
  const bool was_active = app.session_active.exchange(true);
  auto overlay = open_overlay_window(app);
  if (!overlay) {
    if (!was_active) app.session_active.store(false);
    return fail_reply("Could not open the overlay");
  }
  set_tray_session_active(app, true);
  Json id = session_id ? Json(*session_id) : Json();
  emit_to_window_later(app, std::string(kOverlayLabel), "vantrelo:loadConversation",
                       Json{{"id", id}, {"openHistory", choice == "history"}},
                       overlay->just_created);
  // Closed only while the session still runs: a quick finish must not leave no window.
  shell::run_after(kCloseSetupAfterStart, [&app] {
    if (app.session_active.load()) close_setup_window(app);
  });
  return Json{{"success", true}, {"conversationId", id}};
}

Json end_session(CallContext& call) {
  return Json{{"success", true}, {"cancelled", end_active_session(*call.app)}};
}

Json finish_session(CallContext& call) {
  finish_active_session(*call.app);
  return Json();
}

}  // namespace

bool end_active_session(AppState& app) {
  ConversationService& service = *app.conversation_service;
  auto active = service.get_active_conversation_id();
  bool cancelled = active && service.has_running_answer(*active);
  service.take_active_conversation();
  if (app.speech) stop_speech_streams(*app.speech, std::nullopt);
  stop_audio_capture(app.audio, std::nullopt);
  set_tray_recording_state(app, false, false);
  return cancelled;
}

void finish_active_session(AppState& app) {
  app.session_active.exchange(false);
  set_tray_recording_state(app, false, false);
  set_tray_session_active(app, false);
  shell::hide_window(kOverlayLabel);
  bool setup_existed = shell::window_exists(kSetupLabel);
  open_setup_window(app);
  emit_to_window_later(app, std::string(kSetupLabel), "vantrelo:sessionFinished", Json(),
                       !setup_existed);
}

void add_session_channels(ChannelTable& table) {
  table.add("vantrelo:start", start);
  table.add("vantrelo:endSession", end_session);
  table.add("vantrelo:finishSession", finish_session);
  table.add_at_once("vantrelo:sessionActive",
                    [](CallContext& call) { return Json(call.app->session_active.load()); });
  // The tray's menu and icon are changed on the GUI thread in any case.
  table.add_at_once("vantrelo:sessionState", [](CallContext& call) {
    set_tray_recording_state(*call.app, json_true(call.payload, "listening"),
                             json_true(call.payload, "mic"));
    return Json();
  });
}

}  // namespace vantrelo
