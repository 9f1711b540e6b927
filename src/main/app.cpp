#include "main/app.hpp"

#include <glib.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "api/api_client.hpp"
#include "app/app_state.hpp"
#include "app/lifecycle.hpp"
#include "autostart/autostart.hpp"
#include "autostart/opener.hpp"
#include "bridge/bridge_script.hpp"
#include "config/config_store.hpp"
#include "context/app_context.hpp"
#include "convo/running.hpp"
#include "convo/service.hpp"
#include "ipc/dispatch.hpp"
#include "ipc/session_channels.hpp"
#include "main/command_line.hpp"
#include "migrate/migrate.hpp"
#include "secret/storage_key.hpp"
#include "shell/single_instance.hpp"
#include "shell/tasks.hpp"
#include "stt/speech_state.hpp"
#include "token/token_store.hpp"
#include "tray/shortcuts.hpp"
#include "tray/tray.hpp"
#include "util/log.hpp"
#include "windows/layout.hpp"
#include "windows/windows.hpp"

namespace vantrelo {
namespace {

[[noreturn]] void abort_start(const std::string& message) {
  log_line(message);
  std::abort();
}

struct ContextThreadJob {
  ContextJob job;
  bool failed = false;
  std::string what;
};

void* context_thread_body(void* arg) {
  auto* t = static_cast<ContextThreadJob*>(arg);
  try {
    run_context_generation(&t->job);
    if (!t->job.result) {
      t->failed = true;
      t->what = "no context was produced";
    }
  } catch (const std::exception& e) {
    t->failed = true;
    t->what = e.what();
  } catch (...) {
    t->failed = true;
    t->what = "unknown failure";
  }
  return nullptr;
}

// Builds the application context on a thread of its own with an 8 MiB stack.
AppContext build_context_on_thread() {
  ContextThreadJob t;
  t.job.assets = &asset_table();
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextThreadStack) != 0 ||
      pthread_create(&thread, &attr, context_thread_body, &t) != 0) {
    abort_start("[main] the context thread could not be created");
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (t.failed) {
    log_line("[main] building the application context failed: " + t.what);
    std::fflush(stderr);
    _exit(kContextFailureExitStatus);
  }
  return std::move(*t.job.result);
}

}  // namespace

bool hidden_flag(const std::vector<std::string>& argv) {
  for (const auto& a : argv)
    if (a == kHiddenArg) return true;
  return false;
}

Result<std::filesystem::path> resolve_config_dir(std::string_view identifier) {
  const char* base = g_get_user_config_dir();
  if (!base || !*base) return fail("no configuration directory for this user");
  return std::filesystem::path(base) / std::string(identifier);
}

Result<std::filesystem::path> resolve_data_dir(std::string_view identifier) {
  const char* base = g_get_user_data_dir();
  if (!base || !*base) return fail("no data directory for this user");
  return std::filesystem::path(base) / std::string(identifier);
}

namespace {

shell::SerialQueue& call_queue(AudioSource source) {
  static auto* queues = new std::array<shell::SerialQueue, 2>;  // threads may outlive main
  return (*queues)[source == AudioSource::Mic ? 1 : 0];
}

shell::SerialQueue& settings_save_queue() {
  static auto* queue = new shell::SerialQueue;  // threads may outlive main
  return *queue;
}

}  // namespace

bool handle_invoke(shell::Invocation& invocation) {
  if (invocation.command != "ipc") return false;
  auto state = app_state_handle();
  if (!state) return false;
  // Short calls that never block are answered where they arrive (the GUI thread), without the
  // two thread hops of the pool. Every other call is its own task, so the GUI never waits for
  // disk, network or the keyring; one source's speech and audio calls keep the order the page
  // sent them in (audio chunks, a stop and the next start), and so do the settings saves (a
  // context saved twice keeps the later one).
  if (std::optional<Json> answer = answer_at_once(*state, invocation.label, invocation.message)) {
    invocation.reply(std::move(*answer));
    return true;
  }
  std::optional<AudioSource> ordered = ordered_call_source(invocation.message);
  const bool settings_save = is_settings_save(invocation.message);
  auto job = [state, label = std::move(invocation.label), message = std::move(invocation.message),
              reply = std::move(invocation.reply)] { reply(ipc(*state, label, message)); };
  if (ordered)
    call_queue(*ordered).push(std::move(job));
  else if (settings_save)
    settings_save_queue().push(std::move(job));
  else
    shell::run_in_pool(std::move(job));
  return true;
}

namespace {

// What the bar's page had started natively, once that page is gone: its captures and speech
// streams, and a region selection that has the bar cover the screen. Stopped at once, and
// again behind the calls the page had sent already: a start still queued there would begin
// after the first stop, for nobody to see or stop.
void release_what_the_bar_started(const std::shared_ptr<AppState>& state) {
  auto stop = [state](std::optional<AudioSource> source) {
    if (state->speech) stop_speech_streams(*state->speech, source);
    stop_audio_capture(state->audio, source);
  };
  stop(std::nullopt);
  for (AudioSource source : {AudioSource::System, AudioSource::Mic})
    call_queue(source).push([stop, source] { stop(source); });
  set_tray_recording_state(*state, false, false);
  exit_region_capture(*state);
}

std::string setup_loss_text(const AppState& app) {
  std::string text = "Its page crashed or stalled again and again, so it was closed. ";
  if (app.session_active.load())
    return text + "The session goes on in the bar; ending it opens the setup window again.";
  if (app.tray_shown.load()) return text + "Open Setup from the tray icon to open it again.";
  return text + "Vantrelo quits when you close this message; start it again to go on.";
}

// The session ended as the bar's End ends it, by the program itself, where the bar's page is
// not there to do it; then `after`.
void end_session_without_the_bar(const std::shared_ptr<AppState>& state,
                                 std::function<void()> after = {}) {
  // Off the GUI thread: ending the conversation may wait for its store.
  shell::run_in_pool([state, after = std::move(after)] {
    if (state->session_active.load()) {
      end_active_session(*state);
      // Closed, not hidden: a page still loading would start listening once loaded, as a
      // session's bar does. Before the setup window comes back, so that its page does not
      // share the engine process that failed the bar's.
      shell::close_window(kOverlayLabel);
      finish_active_session(*state);
    }
    if (after) after();
  });
}

}  // namespace

bool on_page_crash(const shell::PageCrash& crash) {
  auto state = app_state_handle();
  if (!state) return true;
  const bool bar = crash.label == kOverlayLabel;
  if (bar) release_what_the_bar_started(state);
  if (bar && !state->session_active.load()) {
    // At rest the bar's page, loaded again, would start listening as a session's bar does,
    // hidden and with no session: the next Start makes the bar anew.
    return false;
  }
  if (crash.reloading) return true;
  if (bar) {
    // The session cannot go on without its bar: it ends as End ends it (the answer under way
    // stored as interrupted), and the user is told why.
    end_session_without_the_bar(state, [] {
      shell::show_notice({"The bar stopped working",
                          "Its page crashed or stalled again and again, so the session was ended: "
                          "nothing is being recorded. The conversation is kept in the history.",
                          std::string(kSetupLabel),
                          {}});
    });
    return false;
  }
  // The setup window is closed; with no tray and no session nothing else could bring a window
  // back, so closing the message quits.
  shell::show_notice({"The setup window stopped working", setup_loss_text(*state), "", [state] {
                        if (!state->tray_shown.load() && !state->session_active.load())
                          quit_app(*state);
                      }});
  return false;
}

bool on_permission_request(const shell::PermissionRequest& request) {
  return request.kind == shell::PermissionKind::UserMedia && request.audio && !request.video;
}

namespace {

struct EarlyLaunch {
  bool pending = false;
  shell::SecondLaunch launch;
};

// GUI thread only: written by the callback, read at the end of setup_app.
EarlyLaunch& early_launch() {
  static auto* launch = new EarlyLaunch;
  return *launch;
}

}  // namespace

void take_later_launch(shell::SecondLaunch launch) {
  if (auto state = app_state_handle()) {
    on_second_instance(*state, launch);
    return;
  }
  early_launch() = EarlyLaunch{true, std::move(launch)};
}

void on_second_instance(AppState& app, const shell::SecondLaunch& launch) {
  bring_forward_for_launch(app, launch.activation_token);
  refresh_cursor_masking(app);
}

std::filesystem::path download_folder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir && *dir) return dir;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

std::string saved_file_status(const shell::DownloadOutcome& outcome) {
  if (!outcome.error.empty()) return "Could not save " + outcome.name + ": " + outcome.error;
  std::string folder = outcome.path.parent_path().string();
  const std::string home = g_get_home_dir();
  if (!home.empty() && folder.rfind(home + "/", 0) == 0) folder = "~" + folder.substr(home.size());
  return "Saved " + outcome.name + " to " + folder;
}

void setup_app(std::string_view identifier, bool hidden) {
  auto config_dir = resolve_config_dir(identifier);
  if (!config_dir) abort_start("config dir: " + config_dir.error());
  auto data_dir = resolve_data_dir(identifier);
  if (!data_dir) abort_start("data dir: " + data_dir.error());
  g_mkdir_with_parents(config_dir->c_str(), 0700);
  g_mkdir_with_parents(data_dir->c_str(), 0700);

  auto state = std::make_shared<AppState>();
  AppState& app = *state;
  app.events = std::make_shared<WindowEventSink>();
  // A run without the storage key stores sign-in and history unencrypted: the setup page says so
  // while the run lasts (a page opened later learns it from the settings).
  on_storage_key_filled([](bool has_key) {
    if (has_key) return;
    if (auto running = app_state_handle())
      emit_to_window(*running, kSetupLabel, "vantrelo:keyringUnavailable", Json());
  });
  app.open_url = [](std::string_view url) { open_with_system(url); };
  // End from the tray or the shortcut, where the bar's page is not there to take it.
  app.end_session_natively = [] {
    auto running = app_state_handle();
    if (!running || !running->session_active.load()) return;
    log_line(
        "[main] End came while the bar's page was not there to take it; the session is "
        "ended without it");
    end_session_without_the_bar(running);
  };
  app.config = load_config_store(*config_dir);
  // The web process's start is the longest step of all: the setup page starts loading first and
  // the rest of start-up runs meanwhile. The page's first call is handled by this thread once
  // this function has returned, when everything below is in place.
  if (!hidden) open_setup_window(app);
  app.token = new_token_store(*config_dir);
  auto api = build_api_client(app.config, app.token);
  if (!api) abort_start(api.error());
  app.api = *api;
  std::filesystem::path conversations_dir = *data_dir / "conversations";
  auto files = std::make_shared<ConversationFiles>(conversations_dir);
  app.conversation_service = new_conversation_service(files, app.events);
  // Answers an earlier run left streaming (killed, or out of disk space) end as "interrupted".
  // Off this thread: it may read conversations, and so wait for the keyring.
  shell::run_in_pool([files] { recover_interrupted_answers(*files); });
  app.speech = create_speech_state(app.config, app.token);
  register_app_state(state);
  // A file a page offers (a code block, an exported chat) is saved at once; the page's status
  // line says where.
  shell::set_download_handler(download_folder, [&app](const shell::DownloadOutcome& outcome) {
    emit_to_window(app, outcome.label, "vantrelo:statusUpdate", saved_file_status(outcome));
  });

  run_migration(*app.config, *app.token, conversations_dir);
  // The setup page asks for the settings (with whether a token is held, and whether the run
  // has a keyring) first thing; with the bus asked and the token file read beforehand, off this
  // thread, that answer needs no trip to the pool. (A hidden start leaves the keyring alone
  // until it is needed.)
  if (!hidden) {
    shell::run_in_pool([token = app.token] {
      check_keyring_on_bus();
      token->get_token();
    });
  }
  set_start_with_system(get_config_bool(*app.config, "startWithSystem"));
  // The shortcuts first: the tray menu shows the keys of those that are ours.
  std::vector<std::string> shortcuts = start_global_shortcuts();
  bool on_top = shell::windows_stay_on_top();
  if (!on_top)
    log_line("[windows] overlay: this desktop offers no way to keep the bar above other windows");
  {
    std::lock_guard lock(app.desktop_lock);
    app.desktop = DesktopSupport{on_top, std::move(shortcuts)};
  }
  if (auto tray = build_tray(app)) {
    std::lock_guard lock(app.tray_lock);
    app.tray = *tray;
  } else {
    log_line("[tray] " + tray.error());
  }
  cursor_refresh_task(app);
  EarlyLaunch& early = early_launch();
  if (early.pending) {
    early.pending = false;
    on_second_instance(app, early.launch);
  }
}

int run_app(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  CommandLine command_line = parse_command_line(args);
  switch (command_line.action) {
    case CommandLineAction::Help:
      return print_answer(help_text());
    case CommandLineAction::Version:
      return print_answer(version_text());
    case CommandLineAction::Run:
      break;
  }
  // A mistyped option still starts the program, or reaches the running one: a launcher's or a
  // desktop entry's extra argument must not leave the user without a window.
  for (const auto& line : command_line.ignored) log_line(line);
  bool hidden = hidden_flag(args);
  // Before GTK starts, which may take the variable for itself.
  const std::string activation_token = shell::launch_activation_token();
  shell::prepare_engine_processes();
  if (!shell::init()) {
    // A start from a terminal without a desktop: say which display was tried, no core dump.
    log_line(no_display_message(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY")));
    return kNoDisplayExitStatus;
  }

  shell::set_command_handler(handle_invoke);
  shell::set_page_crash_handler(on_page_crash);
  shell::set_link_opener([](const std::string& url) { open_with_system(url); });
  shell::set_permission_handler(on_permission_request);

  static AppContext context = build_context_on_thread();
  shell::set_asset_lookup([](std::string_view path) -> std::optional<shell::Asset> {
    auto asset = context.asset(path);
    if (!asset) return std::nullopt;
    return shell::Asset{asset->body, std::string(asset->content_type),
                        std::string(asset->content_security_policy)};
  });
  shell::set_init_script(initialization_script());
  shell::set_shell_command_filter([](std::string_view label, std::string_view command) {
    return context.allows(label, command);
  });

  char* cwd = g_get_current_dir();
  std::string dir = cwd ? cwd : "";
  g_free(cwd);
  auto role = shell::claim_single_instance(context.identifier, args, dir, activation_token,
                                           take_later_launch);
  if (role == shell::InstanceRole::Secondary) shell::exit_now(0);

  // Partial answers and the last window moves are stored however the loop ends.
  shell::add_exit_hook([] {
    if (auto state = app_state_handle()) run_exit_pass(*state);
  });
  std::string identifier = context.identifier;
  int code = shell::run_loop([identifier, hidden] { setup_app(identifier, hidden); });
  shell::exit_now(code);
}

}  // namespace vantrelo
