#pragma once
// The access token of the back end: one sealed file "vantrelo-token.enc" in the configuration
// directory and a copy in memory, so the file is read at most once per process.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vantrelo {

class TokenStore {
 public:
  explicit TokenStore(std::filesystem::path config_dir);

  // The token, "" when none. The first call reads and opens the file; any failure reads as "".
  std::string get_token();
  // Stores the token as given (no trimming). "" deletes the file. The cache takes the new value
  // even when the write fails (reported on stderr as "[token] write failed: ...").
  void set_token(const std::string& token);

  // Whether a token is held, when that is known without reading the file or waiting for a
  // write in progress: nullopt until the first get_token or set_token has finished.
  std::optional<bool> known_presence() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  void keep(std::string token);  // under mutex_

  enum Presence : int { kUnknown, kAbsent, kPresent };
  std::filesystem::path path_;
  std::mutex mutex_;
  std::optional<std::string> cache_;
  std::atomic<int> presence_{kUnknown};  // follows cache_, readable without the lock
};

inline constexpr const char* kTokenFileName = "vantrelo-token.enc";

// Builds the store for the configuration directory; nothing is read yet.
std::shared_ptr<TokenStore> new_token_store(std::filesystem::path config_dir);

}  // namespace vantrelo
