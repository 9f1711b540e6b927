#include "app/lifecycle.hpp"

#include <optional>

#include "app/app_state.hpp"
#include "convo/service.hpp"
#include "shell/shell.hpp"
#include "stt/speech_state.hpp"

namespace vantrelo {
namespace {

void interrupt_answers(AppState& app) {
  if (app.conversation_service) app.conversation_service->interrupt_running_answers();
}

}  // namespace

void quit_app(AppState& app) {
  if (app.speech) stop_speech_streams(*app.speech, std::nullopt);
  stop_audio_capture(app.audio, std::nullopt);
  interrupt_answers(app);
  shell::request_exit(0);
}

void flush_window_bounds(AppState& app) {
  app.setup_bounds_save.flush();
  app.overlay_bounds_save.flush();
}

void run_exit_pass(AppState& app) {
  interrupt_answers(app);
  flush_window_bounds(app);
}

}  // namespace vantrelo
