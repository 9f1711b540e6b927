#include "context/app_context.hpp"

#include <pthread.h>

#include <algorithm>

#include "util/log.hpp"

#ifndef VANTRELO_APP_IDENTIFIER
#define VANTRELO_APP_IDENTIFIER "app.vantrelo.desktop"
#endif

namespace vantrelo {

#ifdef VANTRELO_PROJECT_VERSION
// The setup page's markup is stamped with the project version at build time.
static_assert(APP_VERSION == std::string_view(VANTRELO_PROJECT_VERSION),
              "APP_VERSION and the project version in CMakeLists.txt differ");
#endif

namespace {
constexpr std::size_t kGenerationStack = 0x800000;
}

std::optional<AssetView> AppContext::asset(std::string_view path) const {
  if (!assets) return std::nullopt;
  if (!path.starts_with('/')) return cached_asset(*assets, "/" + std::string(path));
  return cached_asset(*assets, path);
}

bool AppContext::allows(std::string_view window_label, std::string_view command) const {
  const auto& w = capability.windows;
  if (std::find(w.begin(), w.end(), window_label) == w.end()) return false;
  if (command == "ipc") return true;
  const auto& c = capability.commands;
  return std::find(c.begin(), c.end(), command) != c.end();
}

AppContext generate_app_context(const AssetTable& assets) {
  AppContext ctx;
  ctx.product_name = std::string(kProductName);
  ctx.version = std::string(APP_VERSION);
  ctx.identifier = VANTRELO_APP_IDENTIFIER;
  ctx.description = "Vantrelo desktop assistant for interviews and meetings";
  // Listening and unlistening stay inside the page; the only shell command a page needs
  // besides "ipc" is the window drag. Moving, resizing, showing or closing a window goes
  // through "ipc" and the native side.
  ctx.capability.windows = {"overlay", "setup"};
  ctx.capability.commands = {"startDragging"};
  ctx.assets = &assets;
  return ctx;
}

void* run_context_generation(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->result = generate_app_context(*job->assets);
  return nullptr;
}

AppContext build_app_context(const AssetTable& assets) {
  ContextJob job;
  job.assets = &assets;
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    if (pthread_attr_setstacksize(&attr, kGenerationStack) == 0 &&
        pthread_create(&thread, &attr, run_context_generation, &job) == 0) {
      started = pthread_join(thread, nullptr) == 0;
    }
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    log_line("[context] generation thread could not start; building on this thread");
    run_context_generation(&job);
  }
  return std::move(*job.result);
}

}  // namespace vantrelo
