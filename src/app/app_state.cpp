#include "app/app_state.hpp"

namespace vantrelo {
namespace {
std::shared_ptr<AppState>& registered() {
  static auto* state = new std::shared_ptr<AppState>;  // lives until the process ends
  return *state;
}
}  // namespace

void register_app_state(std::shared_ptr<AppState> state) { registered() = std::move(state); }

std::shared_ptr<AppState> app_state_handle() { return registered(); }

}  // namespace vantrelo
