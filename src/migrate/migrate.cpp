/*
 * Brings settings, token and conversations left by the former Electron build into the current
 * stores, at most until the import is marked done. Guards come first: the done flag, nothing to
 * import, or an installation already in use each end the run with JSON null. Settings are copied
 * next and need no storage key. The token and conversation files are then read, opened with
 * keyring passwords where needed, and stored again in the current form. Passwords live in one
 * vector that is wiped on each path out once it may have been filled.
 */
#include "migrate/migrate.hpp"

#include "fsio/read_file.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/crypto.h>

#include "fsio/atomic_write.hpp"
#include "secret/envelope.hpp"
#include "secret/keyring.hpp"
#include "secret/storage_key.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vantrelo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMigratedFlag = "migratedFromElectron";
constexpr std::string_view kFormerDirName = "Vantrelo";
constexpr std::string_view kFormerSettingsFile = "vantrelo-config.json";
constexpr std::string_view kFormerTokenFile = "vantrelo-token.enc";
constexpr std::string_view kConversationsDir = "conversations";

// Unreadable and non-UTF-8 files both give nullopt, so callers skip them alike.
std::optional<std::string> read_utf8(const fs::path& path) {
  std::optional<std::string> text = read_file_bytes(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// Looks at the entry itself, not at a link's target, so a dangling link counts as present. An
// error reading the status counts as absent.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Overwrites the bytes before clear() frees them, as clear() alone would leave the passwords in
// released memory.
void wipe_all(std::vector<std::string>& secrets) {
  for (std::string& s : secrets) OPENSSL_cleanse(s.data(), s.size());
  secrets.clear();
}

std::vector<std::string> keyring_passwords(const MigrationSources& sources) {
  if (sources.keyring_passwords) return sources.keyring_passwords();
  std::vector<std::string> passwords;
  try {
    // The worker writes `passwords` without a lock; that holds because this thread touches it only
    // after join().
    std::thread worker([&] {
      try {
        passwords = electron_keyring_thread_main();
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it stops here and the
        // list comes back empty.
        wipe_all(passwords);
      }
    });
    worker.join();
  } catch (...) {
    // Reached when the thread cannot be started; the import then goes on without passwords.
    wipe_all(passwords);
  }
  return passwords;
}

int import_settings(const ConfigStore& config, const fs::path& file) {
  // Read as raw bytes, not through read_utf8: the encrypted settings format begins with an IV,
  // which need not be valid UTF-8.
  std::optional<std::string> bytes = read_file_bytes(file);
  if (!bytes) return 0;
  std::optional<std::string> plain = decode_former_settings(*bytes);
  if (!plain) return 0;
  std::optional<Json> old = parse_json(*plain, kMaxStoredJsonDepth);
  if (!old || !old->is_object()) return 0;
  int count = 0;
  for (std::string_view key : MIGRATED_SETTING_KEYS) {
    const Json* value = json_member(*old, key);
    // A value already in the new configuration wins. This also makes a repeated import harmless:
    // settings copied by an earlier run are passed over and not counted again.
    if (!value || has_config_value(config, key)) continue;
    Json copy = *value;
    if (key == "serverUrl") {
      // Only an address the settings page itself would accept becomes the back end we talk to.
      std::optional<std::string> text = as_string(*value);
      if (!text) continue;
      Result<std::string> valid = validate_server_url(*text);
      if (!valid) continue;
      // What gets stored is the validator's result, not the text found in the former file.
      copy = valid.value();
    }
    set_config_value(config, key, std::move(copy));
    ++count;
  }
  return count;
}

}  // namespace

std::optional<fs::path> former_data_dir(const EnvReader& env) {
  std::optional<std::string> xdg = env("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty()) return fs::path(*xdg) / kFormerDirName;
  std::optional<std::string> home = env("HOME");
  if (!home) return std::nullopt;
  return fs::path(*home) / ".config" / kFormerDirName;
}

void list_files_recursive(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    std::error_code sec;
    fs::file_status link = it->symlink_status(sec);
    // An entry whose type cannot be read is passed over and the walk goes on.
    if (sec) continue;
    // A link to a directory is not walked: a loop would never end, a link to / would import
    // the whole disk.
    if (fs::is_symlink(link)) {
      if (fs::is_directory(fs::status(path, sec))) continue;
    } else if (fs::is_directory(link)) {
      list_files_recursive(path, out);
      continue;
    }
    // A link to a file gets here too. The match is case-sensitive, and a file named just ".json"
    // has no extension, so it is left out.
    if (path.extension() == ".json") out.push_back(path);
  }
}

std::vector<std::string> collect_electron_keyring_passwords() {
  std::vector<std::string> passwords;
  // Room up front, so growing the list never leaves unwiped copies of a password behind.
  passwords.reserve(64);
  std::optional<KeyringConnection> keyring = KeyringConnection::open();
  if (!keyring) return passwords;
  for (std::string_view application : kElectronKeyringApplications) {
    keyring->walk_items({{"application", std::string(application)}},
                        [&](const std::optional<std::string>& secret) {
                          // Returning false keeps walk_items going to the next item; true would
                          // end the walk before the remaining secrets are seen.
                          if (!secret || secret->empty()) return false;
                          for (const std::string& known : passwords) {
                            if (known == *secret) return false;
                          }
                          // Stored as a copy, because walk_items wipes its own secret as soon as
                          // this callback returns.
                          passwords.push_back(*secret);
                          return false;
                        });
  }
  return passwords;
}

std::vector<std::string> electron_keyring_thread_main() {
  return collect_electron_keyring_passwords();
}

Json migrate_from_electron(const ConfigStore& config, TokenStore& tokens,
                           const fs::path& conversations_dir, const MigrationSources& sources) {
  if (get_config_value(config, kMigratedFlag) == Json(true)) return nullptr;
  // Ends a run that has nothing to do and marks it done, so later starts stop at the flag.
  auto finish = [&]() -> Json {
    set_config_value(config, kMigratedFlag, true);
    return nullptr;
  };

  std::optional<fs::path> former = former_data_dir(sources.env);
  if (!former) return finish();
  const fs::path settings_file = *former / kFormerSettingsFile;
  const fs::path token_file = *former / kFormerTokenFile;
  const fs::path former_conversations = *former / kConversationsDir;
  // A token file alone does not start an import.
  if (!entry_exists(settings_file) && !entry_exists(former_conversations)) return finish();
  // A token or conversation index already here means this installation is in use, and importing
  // could overwrite its data.
  if (!tokens.get_token().empty()) return finish();
  if (entry_exists(conversations_dir / "index.json")) return finish();

  Json summary = {{"records", 0}, {"settings", 0}, {"token", false}};
  summary["settings"] = import_settings(config, settings_file);

  std::vector<fs::path> files;
  list_files_recursive(former_conversations, files);
  std::optional<std::string> token_text = read_utf8(token_file);

  // The keyring is asked only when some value actually needs its passwords.
  std::vector<std::string> passwords;
  bool needs_passwords = token_text && is_electron_v11_value(*token_text);
  // Stops at the first "v11" value, since one is enough to need the passwords.
  for (std::size_t i = 0; !needs_passwords && i < files.size(); ++i) {
    std::optional<std::string> text = read_utf8(files[i]);
    needs_passwords = text && is_electron_v11_value(*text);
  }
  if (needs_passwords) passwords = keyring_passwords(sources);

  // Records sealed without a key would be written in the clear and the former copies never
  // looked at again; leave them for a start that has the keyring.
  if ((token_text || !files.empty()) && !has_storage_key()) {
    wipe_all(passwords);
    // Returned with the flag still unset. If 3 settings were copied, this gives {"records": 0,
    // "settings": 3, "token": false}, and the next start tries the token and files again.
    return summary;
  }

  if (token_text) {
    if (std::optional<std::string> plain = decrypt_electron_value(*token_text, passwords)) {
      std::string token = trim(*plain);
      OPENSSL_cleanse(plain->data(), plain->size());
      // A token that is empty after trimming is not stored, and the summary keeps "token" false.
      if (!token.empty()) {
        tokens.set_token(token);
        summary["token"] = true;
      }
      OPENSSL_cleanse(token.data(), token.size());
    }
  }

  int records = 0;
  for (const fs::path& file : files) {
    std::optional<std::string> text = read_utf8(file);
    if (!text) continue;
    std::optional<std::string> plain = decrypt_electron_value(*text, passwords);
    if (!plain) continue;
    // Lexical: the walk built these paths below the former directory without following links.
    fs::path relative = file.lexically_relative(former_conversations);
    // Keeps each write below conversations_dir. For example, "a/b.json" under the former directory
    // keeps that relative path under the new one, while a path starting with ".." is skipped.
    if (relative.empty() || *relative.begin() == "..") continue;
    // Only records whose write succeeded are counted.
    if (write_file_atomically(conversations_dir / relative, seal_envelope(*plain))) ++records;
  }
  summary["records"] = records;
  wipe_all(passwords);

  // Skipped items do not hold this back, so they are not tried again at the next start.
  set_config_value(config, kMigratedFlag, true);
  return summary;
}

void run_migration(const ConfigStore& config, TokenStore& tokens,
                   const fs::path& conversations_dir) {
  Json summary = migrate_from_electron(config, tokens, conversations_dir);
  // Null means no import ran, so nothing is logged; the summary holds only counts and a flag, not
  // the token itself.
  if (!summary.is_null()) log_line("[migrate] from the Electron build: " + dump_compact(summary));
}

}  // namespace vantrelo
