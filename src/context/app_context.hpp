#pragma once
// Who the application is, what its windows may ask of the shell, and where the pages' files
// come from. Built once before the application exists; read-only afterwards.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_table.hpp"

namespace vantrelo {

inline constexpr std::string_view APP_VERSION = "1.1.10";
inline constexpr std::string_view kProductName = "Vantrelo";

// Shell page-API commands the two windows may use. The native command "ipc" is the
// application's own and open to both windows whatever this says.
struct WindowCapability {
  std::vector<std::string> windows;
  std::vector<std::string> commands;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the config/data directories and the D-Bus instance name
  std::string description;
  WindowCapability capability;
  const AssetTable* assets = nullptr;

  // The asset scheme's answer for a request path (decompressed bytes and type), or nullopt.
  // `path` is the table's exact path; a request path without its leading "/" gets it back.
  std::optional<AssetView> asset(std::string_view path) const;
  // Whether a window of that label may run that shell command through the page API.
  bool allows(std::string_view window_label, std::string_view command) const;
};

// The page each window is built on (relative to the application's origin).
inline constexpr std::string_view kSetupPage = "src/renderer/setup/index.html";
inline constexpr std::string_view kOverlayPage = "src/renderer/overlay/index.html";

// Cannot fail.
AppContext generate_app_context(const AssetTable& assets);

// Thread body for the 8 MiB generation thread: `arg` is a ContextJob.
struct ContextJob {
  const AssetTable* assets = nullptr;
  std::optional<AppContext> result;
};
void* run_context_generation(void* arg);

// Runs run_context_generation on its own thread with an 8 MiB stack and waits for it.
AppContext build_app_context(const AssetTable& assets);

}  // namespace vantrelo
