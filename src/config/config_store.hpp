#pragma once
// The user's settings: one JSON object in memory under a lock, mirrored in the plain JSON file
// "vantrelo-config.json" of the configuration directory. Reads of keys never stored answer a
// built-in default (without storing it); every change rewrites the whole file atomically.
// All operations are safe from any thread and take the store by shared reference. The settings
// lock is held for memory work only (the file is written outside it), so a read never waits
// for the disk: the GUI thread reads settings.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace vantrelo {

inline constexpr std::string_view kConfigFileName = "vantrelo-config.json";

class ConfigStore {
 public:
  // Starts with `settings` (an object); reads nothing, writes nothing. With `persistent`
  // false, changes stay in memory and the file is never written.
  ConfigStore(std::filesystem::path path, Json settings, bool persistent = true);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  friend Json get_config_value(const ConfigStore&, std::string_view);
  friend bool has_config_value(const ConfigStore&, std::string_view);
  friend void set_config_value(const ConfigStore&, std::string_view, Json);
  friend void remove_config_value(const ConfigStore&, std::string_view);
  friend Json config_snapshot(const ConfigStore&);

  friend void write_settings_state(const ConfigStore&, std::uint64_t, const Json&);

  const std::filesystem::path path_;
  const bool persistent_;
  mutable std::mutex mutex_;
  mutable Json settings_;            // always an object
  mutable std::uint64_t state_ = 0;  // counts the changes of settings_
  // Held across a file write; the file only ever moves on to a later state.
  mutable std::mutex write_mutex_;
  mutable std::uint64_t written_ = 0;  // the state the file holds (or failed to take)
};

// The defaults table, an object consulted only for keys that are not stored.
const Json& config_defaults();

// Reads the settings file of `config_dir` once. A missing, unreadable, non-UTF-8, non-JSON or
// non-object file gives an empty store; a non-empty file that could not be used is first moved
// aside ("vantrelo-config.json.corrupt-<time>") so the first save cannot destroy it. A file
// that exists but cannot be read (permissions, not a regular file) is left alone: the store
// keeps this run's settings in memory only, and one line on standard error says so.
std::shared_ptr<ConfigStore> load_config_store(std::filesystem::path config_dir);

// The stored value (also a stored null), else the default, else null.
Json get_config_value(const ConfigStore& store, std::string_view key);
// True only when the key is stored; defaults do not count.
bool has_config_value(const ConfigStore& store, std::string_view key);
// Stores the value and rewrites the file; a failed write is logged and the value kept.
void set_config_value(const ConfigStore& store, std::string_view key, Json value);
// Removes the key; rewrites the file only when the key was stored.
void remove_config_value(const ConfigStore& store, std::string_view key);
// The text of a JSON string value, "" for any other type.
std::string get_config_string(const ConfigStore& store, std::string_view key);
// True only when the value is JSON true.
bool get_config_bool(const ConfigStore& store, std::string_view key);
// A copy of the stored object (defaults not merged).
Json config_snapshot(const ConfigStore& store);

// The settings file text: pretty JSON, two-space indent, sorted keys, no final newline.
std::string serialize_config(const Json& settings);
// Writes the settings file; on failure prints "[config] write failed: <error>".
void save_config_file(const std::filesystem::path& path, const Json& settings);

// Reads an environment variable; nullopt when unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> read_process_env(const char* name);

// The built-in back-end base URL (a build setting).
std::string default_server_url();

// The back-end base URL with no trailing "/": the "serverUrl" setting when non-empty (as it
// stands), else a valid VANTRELO_SERVER_URL, else the built-in default.
std::string resolve_server_url(const ConfigStore& store, const EnvReader& env = read_process_env);

// Checks a URL typed by the user; gives it normalised, without fragment and trailing "/".
Result<std::string> validate_server_url(std::string_view text);

}  // namespace vantrelo
