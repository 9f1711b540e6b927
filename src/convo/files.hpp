#pragma once
// The conversation store on disk: its directory, the one lock over its files, the path
// builders and the sealed reads and writes every record goes through.
//
// Functions named `..._locked` expect `ConversationFiles::lock` to be held by the caller; the
// lock is not re-entrant, so they never take it themselves.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "convo/index_entry.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace vantrelo {

// An index list shared without copying; never changed once made.
using IndexSnapshot = std::shared_ptr<const SummaryList>;

// Identity of a file as last seen, to tell whether it changed since.
struct FileStamp {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

class IndexWriter;

struct ConversationFiles {
  explicit ConversationFiles(std::filesystem::path dir);
  // Writes the changes of the index that are not on disk yet.
  ~ConversationFiles();
  ConversationFiles(const ConversationFiles&) = delete;
  ConversationFiles& operator=(const ConversationFiles&) = delete;

  const std::filesystem::path dir;
  // Serialises every read-modify-write of the store's files. Not re-entrant.
  std::mutex lock;
  // Held across a write of "index.json" made outside `lock`; taken before `lock`.
  std::mutex index_write_lock;
  // Guarded by `lock`: the marks of the answers streaming in this process (running.hpp).
  std::set<std::string, std::less<>> running_here;

  // Guarded by `lock`: the index as last read or changed. A list does not reopen and reparse
  // the whole index while it is unchanged on disk, and a save changes it here; the file
  // follows within a moment (see index.hpp).
  struct IndexCache {
    // Changed in place while nobody else holds it; handed out only as an IndexSnapshot.
    std::shared_ptr<SummaryList> list;
    std::optional<FileStamp> stamp;
    // "index.json" exists but is sealed under a key this process does not have: the list
    // lives in memory only, so the file is never replaced by a partial list.
    bool kept_in_memory = false;
    // The index has been compared with the files on disk once in this process.
    bool reconciled = false;
    // `list` has an entry for every conversation file of the folder (none was left out because
    // this process could not read it), and no temporary file of ours was left there at open
    // (one newer than this process is swept only by a later run, which must then compare the
    // folder): a written index may vouch for the whole folder.
    bool vouches_for_folder = false;
    // A conversation file was left out of `list` because it could not be read (an I/O or
    // permission error, or gone between the listing and the read): the next list looks again.
    bool left_out_unread = false;
    // The last list could not read the folder: said once on standard error until one can.
    bool read_failing = false;
    // The entries of `list` whose "messageCount" is 1 or more.
    std::size_t with_messages = 0;
    // `list` is in the order of sort_by_updated_at (a stored index is taken as it stands).
    bool sorted = false;
    // `list` has changes that "index.json" does not have yet.
    bool unwritten = false;
    // Counts the changes of `list`, so a write knows whether it wrote the latest.
    std::uint64_t changes = 0;
  } index_cache;

  // How long after a change the index file is written at the latest (see index.hpp). Set
  // before the first change.
  std::chrono::milliseconds index_write_delay{1000};
  // Writes the index in the background; made at the first change, guarded by `lock`. Last, so
  // it stops before the rest goes.
  std::unique_ptr<IndexWriter> index_writer;
};

// Why a sealed read gave nothing. kForeign: sealed under a key this process does not have (or
// its seal was tampered with); kNotOpened: the envelope itself is damaged.
enum class SealedReadFault {
  kNone,
  kMissing,
  kUnreadable,
  kNotUtf8,
  kForeign,
  kNotOpened,
  kNotJson
};

struct SealedRead {
  std::optional<Json> value;
  SealedReadFault fault = SealedReadFault::kNone;
};

// The opened text of a sealed file, not parsed (kNotJson is not judged here).
struct SealedText {
  std::optional<std::string> text;
  SealedReadFault fault = SealedReadFault::kNone;
};

Result<std::filesystem::path> conversation_file_path(const ConversationFiles& files,
                                                     std::string_view conversation_id);
Result<std::filesystem::path> attachment_dir_path(const ConversationFiles& files,
                                                  std::string_view conversation_id);
std::filesystem::path index_file_path(const ConversationFiles& files);

SealedText read_sealed_text_checked(const std::filesystem::path& path);
SealedRead read_sealed_json_checked(const std::filesystem::path& path);
std::optional<Json> read_sealed_json(const std::filesystem::path& path);
Status write_sealed_json(const std::filesystem::path& path, const Json& value);

// The stored record, or none when the id is invalid or the file is missing, unreadable,
// sealed under another key, not JSON or not an object.
std::optional<Json> read_conversation_file_locked(ConversationFiles& files,
                                                  std::string_view conversation_id);
// The same under the files lock.
std::optional<Json> load_conversation(ConversationFiles& files, std::string_view conversation_id);

// Creates the store's directory (private to the user) with its parents; failures ignored.
void ensure_store_dir(const std::filesystem::path& dir);
std::optional<FileStamp> stat_file(const std::filesystem::path& path);

}  // namespace vantrelo
