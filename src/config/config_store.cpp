/*
 * Loads the settings file into a store once, answers reads from memory and writes the whole object
 * back after a change. A change edits the object under mutex_, copies it and draws a number there,
 * then writes the copy under write_mutex_, where a copy older than the file's gives way. How the
 * file read went decides whether the store may write at all. The server URL lookup starts from the
 * same getters.
 */
#include "config/config_store.hpp"

#include "fsio/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "fsio/atomic_write.hpp"
#include "fsio/set_aside.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

#ifndef VANTRELO_DEFAULT_SERVER_URL
// Used only when the build defines no value of its own. It does not pass through
// validate_server_url; resolve_server_url just strips its trailing slashes.
#define VANTRELO_DEFAULT_SERVER_URL "https://api.vantrelo.app"
#endif

namespace vantrelo {

// Anything but an object becomes an empty object, because the key lookups and settings_[key] below
// count on one.
ConfigStore::ConfigStore(std::filesystem::path path, Json settings, bool persistent)
    : path_(std::move(path)),
      persistent_(persistent),
      settings_(settings.is_object() ? std::move(settings) : Json::object()) {}

// Built on the first call and kept, so the reference stays good. "serverUrl" has no entry: unset,
// it reads as null, then as "" through get_config_string, and that sends resolve_server_url on to
// the environment.
const Json& config_defaults() {
  static const Json defaults = {
      {"language", "auto"},
      {"translateTo", ""},
      {"resumeData", nullptr},
      {"jobDescription", ""},
      {"customInstructions", ""},
      {"extraInfo", ""},
      {"additionalInfo", ""},
      {"extraFiles", Json::array()},
      {"autoListen", true},
      {"serverUrlUnlocked", false},
      {"showTranscript", false},
      {"chatMode", "general"},
      {"glassStrength", 0.82},
      {"overlayOpacity", 1.0},
      {"chatFontScale", 1},
      {"focusMode", false},
      {"theme", "dark"},
      {"minimizeToTray", true},
      {"startWithSystem", false},
      {"hideCursorInShare", true},
      {"verbatimTidy", false},
      {"notes", ""},
      {"model", ""},
      {"setupBounds", Json::object()},
      {"overlayBounds", Json::object()},
  };
  return defaults;
}

namespace {

void move_aside(const std::filesystem::path& path, std::string_view why) {
  auto aside = set_aside(path);
  if (!aside) {
    log_line("[config] the settings file " + std::string(why) + " and could not be moved aside (" +
             aside.error() + "); starting from defaults");
    return;
  }
  log_line("[config] the settings file " + std::string(why) + "; moved it to " + aside->string() +
           " and starting from defaults");
}

// `writable` becomes the store's persistent_: a failed read turns saving off for the run, while a
// missing or damaged file leaves it on.
struct ReadSettings {
  Json settings = Json::object();
  bool writable = true;  // false: the file is there but could not be read
};

// The stored settings of a file, or an empty object (after moving a damaged file aside).
ReadSettings read_settings(const std::filesystem::path& path) {
  std::string text;
  switch (read_whole_file(path, text)) {
    case ReadState::kMissing:
      return {};
    case ReadState::kFailed:
      // Not ours to replace: the first change would overwrite what the user still has.
      log_line("[config] " + path.string() +
               " cannot be read; it is left as it is and settings changed in this run are not "
               "saved");
      return {Json::object(), false};
    case ReadState::kOk:
      break;
  }
  // An empty file holds nothing worth keeping.
  if (is_blank(text) && is_valid_utf8(text)) return {};
  if (!is_valid_utf8(text)) {
    move_aside(path, "is not UTF-8 text");
    return {};
  }
  std::optional<Json> parsed = parse_json(text, kMaxStoredJsonDepth);
  if (!parsed) {
    move_aside(path, json_nesting_exceeds(text, kMaxStoredJsonDepth)
                         ? "nests deeper than " + std::to_string(kMaxStoredJsonDepth) + " levels"
                         : std::string("is not valid JSON"));
    return {};
  }
  // Text such as [] or 5 is valid JSON but has no keys to look up.
  if (!parsed->is_object()) {
    move_aside(path, "does not hold a JSON object");
    return {};
  }
  return {std::move(*parsed), true};
}

}  // namespace

std::shared_ptr<ConfigStore> load_config_store(std::filesystem::path config_dir) {
  std::filesystem::path path = std::move(config_dir) / kConfigFileName;
  // Must come before the next line moves `path` away.
  ReadSettings read = read_settings(path);
  return std::make_shared<ConfigStore>(std::move(path), std::move(read.settings), read.writable);
}

// The value is copied while the lock is held, so a later change cannot pull it from under the
// caller. A stored null ends the search: "theme" stored as null reads null, not "dark".
Json get_config_value(const ConfigStore& store, std::string_view key) {
  std::lock_guard lock(store.mutex_);
  if (auto it = store.settings_.find(key); it != store.settings_.end()) return *it;
  const Json& defaults = config_defaults();
  if (auto it = defaults.find(key); it != defaults.end()) return *it;
  return nullptr;
}

bool has_config_value(const ConfigStore& store, std::string_view key) {
  std::lock_guard lock(store.mutex_);
  return store.settings_.contains(key);
}

// Writes the settings of change number `state` unless the file already holds a later one
// (written by a change that came after it and reached the file first).
void write_settings_state(const ConfigStore& store, std::uint64_t state, const Json& settings) {
  std::lock_guard lock(store.write_mutex_);
  // If change 5 reaches the file before change 4, written_ is 5 and change 4 returns here. Nothing
  // is lost, since the copy of 5 was taken after 4 was applied and includes it.
  if (store.written_ >= state) return;
  save_config_file(store.path_, settings);
  store.written_ = state;
}

void set_config_value(const ConfigStore& store, std::string_view key, Json value) {
  Json settings;
  std::uint64_t state = 0;
  {
    // Edit, copy and number share one hold of the lock, so a higher number goes with a later copy;
    // numbering outside it could let an old copy win in write_settings_state.
    std::lock_guard lock(store.mutex_);
    store.settings_[std::string(key)] = std::move(value);
    if (!store.persistent_) return;
    settings = store.settings_;
    state = ++store.state_;
  }
  write_settings_state(store, state, settings);
}

void remove_config_value(const ConfigStore& store, std::string_view key) {
  Json settings;
  std::uint64_t state = 0;
  {
    std::lock_guard lock(store.mutex_);
    auto it = store.settings_.find(key);
    if (it == store.settings_.end()) return;
    store.settings_.erase(it);
    if (!store.persistent_) return;
    settings = store.settings_;
    state = ++store.state_;
  }
  write_settings_state(store, state, settings);
}

// A stored value of another type hides the default too: "theme" stored as 5 gives "", not "dark".
std::string get_config_string(const ConfigStore& store, std::string_view key) {
  Json v = get_config_value(store, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool get_config_bool(const ConfigStore& store, std::string_view key) {
  Json v = get_config_value(store, key);
  return v.is_boolean() && v.get<bool>();
}

Json config_snapshot(const ConfigStore& store) {
  std::lock_guard lock(store.mutex_);
  return store.settings_;
}

namespace {

// Indented two spaces a level, but only this many levels deep: deeper values go on one line,
// so the file grows with what it holds, never with the square of how deep it nests.
constexpr std::size_t kIndentedLevels = 8;

// Items are indented by 2 * (level + 1) spaces and the closing bracket by 2 * level, so at level 1
// that is 4 and 2. The caller has already written the indent before the value itself.
void append_settings_text(const Json& value, std::size_t level, std::string& out) {
  const bool container = value.is_object() || value.is_array();
  // Empty containers stay {} or [] on one line. The level test also bounds this function's
  // recursion, however deep the settings nest.
  if (!container || value.empty() || level >= kIndentedLevels) {
    out += dump_compact(value);
    return;
  }
  const bool object = value.is_object();
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    out += first ? "\n" : ",\n";
    first = false;
    out.append(2 * (level + 1), ' ');
    if (object) {
      out += dump_compact(Json(it.key()));
      out += ": ";
    }
    append_settings_text(*it, level + 1, out);
  }
  out += '\n';
  out.append(2 * level, ' ');
  out += object ? '}' : ']';
}

}  // namespace

std::string serialize_config(const Json& settings) {
  std::string out;
  append_settings_text(settings, 0, out);
  return out;
}

void save_config_file(const std::filesystem::path& path, const Json& settings) {
  Status s = write_file_atomically(path, serialize_config(settings));
  if (!s) log_line("[config] write failed: " + s.error());
}

std::optional<std::string> read_process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string default_server_url() { return VANTRELO_DEFAULT_SERVER_URL; }

namespace {

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string resolve_server_url(const ConfigStore& store, const EnvReader& env) {
  std::string url = get_config_string(store, "serverUrl");
  if (url.empty()) {
    // An empty EnvReader counts as an unset variable; calling it would throw.
    std::optional<std::string> from_env = env ? env("VANTRELO_SERVER_URL") : std::nullopt;
    if (from_env && is_valid_utf8(*from_env)) {
      // A value that fails the check is dropped without a message and the built-in URL is used.
      if (Result<std::string> checked = validate_server_url(*from_env)) url = std::move(*checked);
    }
  }
  if (url.empty()) url = default_server_url();
  return strip_trailing_slashes(std::move(url));
}

Result<std::string> validate_server_url(std::string_view text) {
  std::string trimmed = trim(text);
  std::optional<std::string> scheme = absolute_url_scheme(trimmed);
  if (!scheme) return fail("Invalid server URL");
  if (*scheme != "http" && *scheme != "https")
    return fail("The server URL must start with http:// or https://");
  std::optional<ParsedUrl> url = parse_http_url(trimmed);
  if (!url) return fail("Invalid server URL");
  if (url->has_credentials()) return fail("The server URL must not contain credentials");
  return strip_trailing_slashes(url->serialize(false));
}

}  // namespace vantrelo
