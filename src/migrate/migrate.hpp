#pragma once
// One-time import of the former (Electron) build's settings, token and conversations from the
// directory "Vantrelo" of the user's configuration directory. Runs once per installation,
// recorded in the setting "migratedFromElectron".
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_store.hpp"
#include "token/token_store.hpp"
#include "util/json.hpp"

namespace vantrelo {

// The settings brought over, in this order.
inline constexpr std::array<std::string_view, 25> MIGRATED_SETTING_KEYS = {"serverUrl",
                                                                           "serverUrlUnlocked",
                                                                           "model",
                                                                           "language",
                                                                           "translateTo",
                                                                           "resumeData",
                                                                           "jobDescription",
                                                                           "customInstructions",
                                                                           "extraInfo",
                                                                           "additionalInfo",
                                                                           "extraFiles",
                                                                           "autoListen",
                                                                           "showTranscript",
                                                                           "chatMode",
                                                                           "glassStrength",
                                                                           "overlayOpacity",
                                                                           "chatFontScale",
                                                                           "focusMode",
                                                                           "minimizeToTray",
                                                                           "startWithSystem",
                                                                           "notes",
                                                                           "theme",
                                                                           "hideCursorInShare",
                                                                           "overlayBounds",
                                                                           "overlayExpandedHeight"};

// Keyring "application" attributes under which the former build's safe-storage password may
// be kept, searched in this order.
inline constexpr std::array<std::string_view, 4> kElectronKeyringApplications = {
    "vantrelo", "Vantrelo", "electron", "Electron"};

// Where the import looks things up; the defaults are the real process environment and the
// desktop keyring. Tests replace them.
struct MigrationSources {
  EnvReader env = read_process_env;
  // The keyring passwords for "v11" values; empty: read them from the keyring on a thread of
  // their own (electron_keyring_thread_main).
  std::function<std::vector<std::string>()> keyring_passwords;
};

// Runs the import. Gives JSON null when it did not run (already done, nothing to import, or an
// installation that already signed in or has conversations), else the summary
// {"records": n, "settings": n, "token": bool}. Never fails: unreadable items are skipped.
// Without a storage key, the token and conversations stay where they are and the import is not
// marked done, so a later start with the keyring brings them over.
Json migrate_from_electron(const ConfigStore& config, TokenStore& tokens,
                           const std::filesystem::path& conversations_dir,
                           const MigrationSources& sources = {});

// Runs the import and prints "[migrate] from the Electron build: {summary}" when it ran.
void run_migration(const ConfigStore& config, TokenStore& tokens,
                   const std::filesystem::path& conversations_dir);

// The former build's directory: $XDG_CONFIG_HOME (when set and not empty) or $HOME/.config,
// joined with "Vantrelo". nullopt when neither variable gives a base.
std::optional<std::filesystem::path> former_data_dir(const EnvReader& env);

// Appends every file named "*.json" below `dir` (any depth). Symbolic links to directories
// are not followed.
void list_files_recursive(const std::filesystem::path& dir,
                          std::vector<std::filesystem::path>& out);

// A safe-storage value ({"enc": bool, "data": text}) opened: "v10" with the scheme's fixed
// password, "v11" with each of `passwords` in turn. Text that is JSON but not such a value
// comes back unchanged; nullopt when it is not JSON or does not decrypt.
std::optional<std::string> decrypt_electron_value(std::string_view text,
                                                  const std::vector<std::string>& passwords);
// Whether the text is a sealed safe-storage value of version "v11" (needs keyring passwords).
bool is_electron_v11_value(std::string_view text);

// The former settings file as plain bytes: decrypted when it is in the encrypted settings
// format (IV, ":", AES-256-CBC), else the bytes as they are. nullopt when it does not decrypt.
std::optional<std::string> decode_former_settings(std::string_view bytes);
// The PBKDF2 salt of the encrypted settings format: the IV decoded as UTF-8 with U+FFFD for
// each invalid sequence, encoded again.
std::string former_settings_salt(std::string_view iv);

// Distinct non-empty secrets of the keyring items of kElectronKeyringApplications, in order.
std::vector<std::string> collect_electron_keyring_passwords();
std::vector<std::string> electron_keyring_thread_main();

}  // namespace vantrelo
