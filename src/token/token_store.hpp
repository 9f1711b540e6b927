#pragma once
// The access token of the back end: one sealed file "vantrelo-token.enc" in the configuration
// directory and a copy in memory, so the file is read at most once per process.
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

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  std::optional<std::string> cache_;
};

inline constexpr const char* kTokenFileName = "vantrelo-token.enc";

// Builds the store for the configuration directory; nothing is read yet.
std::shared_ptr<TokenStore> new_token_store(std::filesystem::path config_dir);

}  // namespace vantrelo
