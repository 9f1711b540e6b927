#include "app/lifecycle.hpp"

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "app/app_state.hpp"
#include "convo/service.hpp"
#include "shell/shell.hpp"
#include "stt/speech_state.hpp"
#include "util/log.hpp"

namespace vantrelo {
namespace {

// Stores the running answers on a thread of its own and waits for it at most `kExitStoreWait`.
// A store busy past that (its lock held by a read or write that does not end) does not keep the
// program from ending; the thread goes on waiting for the lock and writes only once it has it,
// so nothing is written beside another writer, and whatever it had not written when the program
// ends is what a killed run leaves: the answer's mark, which the next start makes "interrupted".
void interrupt_answers(AppState& app) {
  std::shared_ptr<ConversationService> service = app.conversation_service;
  if (!service) return;
  auto stored = std::make_shared<std::promise<void>>();
  std::future<void> done = stored->get_future();
  try {
    std::thread([service = std::move(service), stored]() mutable {
      service->interrupt_running_answers();
      service.reset();  // done with the store once done is told
      stored->set_value();
    }).detach();
  } catch (const std::system_error&) {
    log_line("[convo] no thread could be started to store the answers under way at exit");
    return;
  }
  if (done.wait_for(kExitStoreWait) != std::future_status::ready) {
    log_line("[convo] the conversation store was still busy " +
             std::to_string(kExitStoreWait.count()) +
             " s into the program's end, which goes on without it (an answer under way that it "
             "did not store by then is made \"interrupted\" at the next start)");
  }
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
