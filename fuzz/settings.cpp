// The settings reader: any file opens to an object (a damaged one is moved aside, never lost),
// every setting reads, and what is saved reads back the same.
#include <cmath>

#include "config/config_store.hpp"
#include "fuzz_support.hpp"
#include "windows/geometry.hpp"

using namespace vantrelo;

namespace {

std::optional<std::string> no_env(const char*) { return std::nullopt; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto dir = fuzz::scratch_dir() / "config";
  fuzz::reset_dir(dir);
  fuzz::write_bytes(dir / kConfigFileName, fuzz::as_text(data, size));

  std::shared_ptr<ConfigStore> store = load_config_store(dir);
  const Json stored = config_snapshot(*store);
  fuzz::check(stored.is_object(), "the settings are not an object");
  if (stored.empty() && size > 0) {
    // Either nothing worth keeping or moved aside: the bytes are never destroyed.
    std::error_code ec;
    std::size_t files = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != decltype(it)();
         it.increment(ec))
      ++files;
    fuzz::check(files == 1, "a damaged settings file was not kept");
  }
  for (const auto& [key, value] : config_defaults().items()) (void)get_config_value(*store, key);
  (void)resolve_server_url(*store, no_env);
  (void)get_config_string(*store, "serverUrl");

  // The stored window bounds place real windows: always a finite size and position.
  const MonitorRect monitor{0, 0, 1280, 800};
  for (const auto& placement :
       {setup_window_placement(get_config_value(*store, "setupBounds"), monitor),
        overlay_window_placement(get_config_value(*store, "overlayBounds"), monitor),
        overlay_window_placement(get_config_value(*store, "overlayBounds"), std::nullopt)}) {
    fuzz::check(std::isfinite(placement.width) && std::isfinite(placement.height) &&
                    placement.width > 0 && placement.height > 0,
                "a window placed with no usable size");
    fuzz::check(placement.x.has_value() == placement.y.has_value() &&
                    (!placement.x || (std::isfinite(*placement.x) && std::isfinite(*placement.y))),
                "a window placed at an unusable position");
  }

  // A save writes every setting; a fresh reader sees exactly what was stored.
  set_config_value(*store, "notes", "fuzz");
  std::shared_ptr<ConfigStore> reread = load_config_store(dir);
  fuzz::check(config_snapshot(*reread) == config_snapshot(*store),
              "the saved settings read back differently");
  return 0;
}
