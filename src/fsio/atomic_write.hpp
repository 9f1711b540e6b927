#pragma once
// Replacing a file in one step: readers see either the old or the new content, never a mix.
#include <sys/types.h>
#include <time.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vantrelo {

// Writes `bytes` to a temporary file beside `target` (its extension replaced by 32 random hex
// digits and ".tmp"), flushes it to disk and renames it over the target. Missing parent
// directories are created 0700, the file 0600 (or `mode`, before the umask). On failure the
// target keeps its old content, no temporary file is left behind, and the error carries the
// failing step's I/O error text. With `mtime`, the file is given that time of last change
// before it replaces the target. Whatever stood at the target (a file, a link, a FIFO) is
// replaced by the rename, never opened or followed.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             const std::optional<timespec>& mtime = std::nullopt,
                             mode_t mode = 0600);

// The same in two steps, for a caller that must decide at the last moment (under its own lock)
// whether the file replaces the target: the temporary file, written and flushed to disk, which
// commit() renames over the target. Removed when dropped without a commit.
class StagedFile {
 public:
  static Result<StagedFile> write(const std::filesystem::path& target, std::string_view bytes,
                                  const std::optional<timespec>& mtime = std::nullopt,
                                  mode_t mode = 0600);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  // On failure the target keeps its old content and the temporary file is removed.
  Status commit();

 private:
  StagedFile(std::filesystem::path target, std::filesystem::path tmp);

  std::filesystem::path target_, tmp_;  // tmp_ empty once committed or moved from
};

// The temporary path used for `target` with the given 32 hex digits.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, std::string_view hex);

// mkdir -p with mode 0700 for every directory it creates; existing ones are left as they are.
Status create_private_directories(const std::filesystem::path& dir);

}  // namespace vantrelo
