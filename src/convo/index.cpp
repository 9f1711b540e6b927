#include "convo/index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "convo/index_writer.hpp"
#include "convo/records.hpp"
#include "convo/validation.hpp"
#include "fsio/atomic_write.hpp"
#include "secret/envelope.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace vantrelo {

namespace fs = std::filesystem;

namespace {

bool newer_first(const IndexEntry& a, const IndexEntry& b) { return a.sort_key() > b.sort_key(); }

bool has_messages(const IndexEntry& e) { return e.count() == IndexEntry::Count::kPositive; }

std::size_t count_with_messages(const SummaryList& list) {
  return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), has_messages));
}

// Makes `list` the index in memory.
void set_cache_list(ConversationFiles::IndexCache& cache, SummaryList list) {
  cache.with_messages = count_with_messages(list);
  cache.list = std::make_shared<SummaryList>(std::move(list));
}

// A folder that cannot be opened or listed to the end: nothing was seen of what it holds.
Error history_unreadable(const std::error_code& ec) {
  return fail("The conversation history could not be read (" + ec.message() + ")");
}

// What a look at the conversation files left out.
struct Seen {
  // Every conversation file of the folder is in the list.
  bool every_file = true;
  // One was left out because it could not be read (an I/O or permission error, or gone
  // between the listing and the read): a later list looks again.
  bool may_pass = false;
};

// The record of the conversation file at `path`, named by `id`; none when it is left out, which
// `seen` notes.
std::optional<Json> read_record_for_index(const fs::path& path, std::string_view id, Seen& seen) {
  SealedRead read = read_sealed_json_checked(path);
  // Only a record that names its own file: another is damaged (see
  // read_conversation_file_locked) and would list a conversation twice.
  const Json* named =
      read.value && read.value->is_object() ? json_member(*read.value, "id") : nullptr;
  if (named && named->is_string() && *named == id) return std::move(read.value);
  seen.every_file = false;
  if (read.fault == SealedReadFault::kUnreadable || read.fault == SealedReadFault::kMissing)
    seen.may_pass = true;
  return std::nullopt;
}

// Fails when the folder cannot be opened or its listing breaks off: an empty or partial list
// then would stand for the whole history.
Result<SummaryList> rebuild_from_files(ConversationFiles& files, Seen& seen) {
  SummaryList list;
  std::error_code ec;
  fs::directory_iterator it(files.dir, ec);
  if (ec) return history_unreadable(ec);
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return history_unreadable(ec);
    std::string name = repair_utf8(it->path().filename().string());
    if (name.size() < 5 || !name.ends_with(".json") || name == "index.json") continue;
    auto value =
        read_record_for_index(it->path(), std::string_view(name).substr(0, name.size() - 5), seen);
    if (value) list.emplace_back(summarize_conversation(*value));
  }
  if (ec) return history_unreadable(ec);
  return list;
}

// When this process started, as the file system's clock tells it: temporary files older than
// that were left by an earlier run.
const fs::file_time_type g_process_start = fs::file_time_type::clock::now();

// The name of a temporary file of an atomic write: "<name>.<32 lower-case hex digits>.tmp".
bool is_our_temp_name(std::string_view name) {
  constexpr std::size_t kHex = 32;
  if (name.size() < kHex + 6 || !name.ends_with(".tmp")) return false;
  const std::string_view hex = name.substr(name.size() - 4 - kHex, kHex);
  if (name[name.size() - 5 - kHex] != '.') return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes the temporary files an earlier run left behind when it ended in the middle of a
// write (only names of our own pattern, only files older than this process). True when one of
// our temporary files is still there afterwards (newer than this process, or not removable).
bool remove_stale_temp_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  bool left = false;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return true;  // not every name was seen
    if (!is_our_temp_name(it->path().filename().string())) continue;
    std::error_code stat_ec;
    if (!it->is_regular_file(stat_ec)) continue;
    const auto written = it->last_write_time(stat_ec);
    if (stat_ec || written >= g_process_start || !fs::remove(it->path(), stat_ec)) left = true;
  }
  return left;
}

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The conversation files in the store's directory ("<id>.json") by id, with their time of
// last write in nanoseconds (the largest time when it cannot be read, so the file is read
// again). Each is looked at relative to the open directory, without a walk of the whole path.
// Fails as rebuild_from_files does.
using FilesOnDisk = std::unordered_map<std::string, std::int64_t, NameHash, std::equal_to<>>;
Result<FilesOnDisk> conversation_files_on_disk(const ConversationFiles& files) {
  FilesOnDisk ids;
  DIR* dir = ::opendir(files.dir.c_str());
  if (!dir) return history_unreadable(std::error_code(errno, std::generic_category()));
  const int fd = ::dirfd(dir);
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      const int err = errno;
      ::closedir(dir);
      if (err) return history_unreadable(std::error_code(err, std::generic_category()));
      return ids;
    }
    const std::string_view name = e->d_name;
    if (!name.ends_with(".json") || name == "index.json") continue;
    const std::string_view id = name.substr(0, name.size() - 5);
    if (!is_valid_record_id(id)) continue;
    struct stat st {};
    const std::int64_t written =
        ::fstatat(fd, e->d_name, &st, 0) == 0
            ? static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNanosPerSecond + st.st_mtim.tv_nsec
            : INT64_MAX;
    ids.emplace(id, written);
  }
}

// Stale temporary files of the store's attachment folders.
void remove_stale_temp_files_of_attachments(const ConversationFiles& files) {
  std::error_code ec;
  fs::directory_iterator att(files.dir / "attachments", ec);
  if (ec) return;
  for (auto end = fs::directory_iterator(); att != end; att.increment(ec)) {
    if (ec) break;
    std::error_code dir_ec;
    if (att->is_directory(dir_ec)) remove_stale_temp_files(att->path());
  }
}

// Stale temporary files of the store's directory and of its attachment folders. True when one
// of ours is left in the store's directory: a folder dated for the index would keep the next
// run, to which it is stale, from ever sweeping it.
bool remove_stale_temp_files_of_store(const ConversationFiles& files) {
  const bool left = remove_stale_temp_files(files.dir);
  remove_stale_temp_files_of_attachments(files);
  return left;
}

// The time of the store's directory that says nothing in it changed since the index was
// written: two seconds before the index's own time, in whole seconds. Any later change in the
// directory (a file saved, added, renamed or removed) dates the directory to the present, which
// is later than the index however coarse the file system's clock.
std::int64_t indexed_dir_time_ns(const FileStamp& index) {
  std::int64_t seconds = index.mtime_ns / kNanosPerSecond;
  if (index.mtime_ns < 0 && index.mtime_ns % kNanosPerSecond) --seconds;
  return (seconds - 2) * kNanosPerSecond;
}

// Called with the files lock held right after an index that lists every conversation file as
// it stands has replaced "index.json". A failure only costs the next open a full comparison.
void mark_dir_indexed_locked(const ConversationFiles& files, const FileStamp& index) {
  const std::int64_t ns = indexed_dir_time_ns(index);
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / kNanosPerSecond), 0}};
  (void)::utimensat(AT_FDCWD, files.dir.c_str(), times, 0);
}

// Whether the store's directory still carries the time its index gave it: then the index lists
// every conversation file as it stands and the open need not compare them one by one.
bool dir_unchanged_since_index(const ConversationFiles& files, const FileStamp& index) {
  auto dir = stat_file(files.dir);
  return dir && dir->mtime_ns == indexed_dir_time_ns(index);
}

// Drops entries whose file is gone, adds the files that have no entry and can be read, and
// reads again the files written since the index (a run that ended between the two writes of a
// save left a stale entry). A file that cannot be read keeps the entry it has and is never
// touched. Gives whether the list changed; `seen` tells what was left out of it. Fails, the list
// unchanged, when the folder cannot be listed.
Result<bool> reconcile_with_files(ConversationFiles& files, SummaryList& list,
                                  std::optional<std::int64_t> index_written_ns, Seen& seen) {
  auto listed_on_disk = conversation_files_on_disk(files);
  if (!listed_on_disk) return Error{listed_on_disk.error()};
  const FilesOnDisk& on_disk = *listed_on_disk;
  std::unordered_set<std::string_view, NameHash, std::equal_to<>> listed;
  listed.reserve(list.size());
  const std::size_t before = list.size();
  bool changed = false;
  std::erase_if(list, [&](const IndexEntry& entry) {
    const auto id = entry.id();
    if (!id) return true;
    const auto file = on_disk.find(*id);
    if (file == on_disk.end()) return true;
    listed.insert(file->first);
    return false;
  });
  changed = list.size() != before;
  for (IndexEntry& entry : list) {
    const std::string_view id = *entry.id();
    // Not older than the index: the same clock tick can hold both writes.
    if (index_written_ns && on_disk.find(id)->second < *index_written_ns) continue;
    auto record = read_conversation_file_locked(files, id);
    if (!record) continue;
    Json fresh = summarize_conversation(*record);
    if (fresh != entry.summary()) {
      entry = IndexEntry(fresh);
      changed = true;
    }
  }
  for (const auto& [id, written] : on_disk) {
    if (listed.contains(id)) continue;
    auto record = read_record_for_index(files.dir / (id + ".json"), id, seen);
    if (!record) continue;
    list.emplace_back(summarize_conversation(*record));
    changed = true;
  }
  return changed;
}

// The index list to change in place; copied first when a reader or the writer still holds it.
// Copies are made only under the files lock, so a count of one cannot grow meanwhile.
SummaryList& owned_list_locked(ConversationFiles& files) {
  auto& list = files.index_cache.list;
  if (list.use_count() > 1) list = std::make_shared<SummaryList>(*list);
  return *list;
}

// The list changed in memory: "index.json" follows within the store's write delay.
void index_changed_locked(ConversationFiles& files) {
  auto& cache = files.index_cache;
  ++cache.changes;
  if (cache.kept_in_memory) return;
  cache.unwritten = true;
  if (!files.index_writer) {
    files.index_writer = std::make_unique<IndexWriter>(
        [&files] { flush_conversation_index(files); }, files.index_write_delay);
  }
  files.index_writer->request();
}

// Sorts the list, makes it the index and writes it at once, under the lock. Only while no
// write of the index is under way (nothing is unwritten): at open, and when the file had to be
// read again.
IndexSnapshot write_index_now_locked(ConversationFiles& files, SummaryList list) {
  sort_by_updated_at(list);
  auto& cache = files.index_cache;
  set_cache_list(cache, std::move(list));
  cache.sorted = true;
  ++cache.changes;
  if (cache.kept_in_memory) return cache.list;
  const fs::path path = index_file_path(files);
  ensure_store_dir(files.dir);
  Status written = write_file_atomically(path, seal_envelope(index_text(*cache.list)));
  if (!written) {
    log_line("[convo] index write failed: " + written.error());
    index_changed_locked(files);  // tried again in a moment
    return cache.list;
  }
  cache.unwritten = false;
  cache.stamp = stat_file(path);
  if (cache.stamp && cache.vouches_for_folder) mark_dir_indexed_locked(files, *cache.stamp);
  return cache.list;
}

}  // namespace

ConversationFiles::ConversationFiles(fs::path dir) : dir(std::move(dir)) {}

ConversationFiles::~ConversationFiles() {
  flush_conversation_index(*this);
  index_writer.reset();
}

Json summarize_conversation(const Json& conversation) {
  const Json* messages = json_member(conversation, "messages");
  auto mode = json_string(conversation, "mode");
  auto status = json_string(conversation, "status");
  auto title = json_string(conversation, "title");
  return Json{{"createdAt", json_member_or_null(conversation, "createdAt")},
              {"id", json_member_or_null(conversation, "id")},
              {"messageCount", messages && messages->is_array() ? messages->size() : 0},
              {"mode", mode ? *mode : std::string(kDefaultMode)},
              {"status", status ? *status : std::string("active")},
              {"title", title && !title->empty() ? *title : std::string(kUntitledTitle)},
              {"updatedAt", json_member_or_null(conversation, "updatedAt")}};
}

void sort_by_updated_at(SummaryList& list) {
  std::stable_sort(list.begin(), list.end(), newer_first);
}

SummaryList keep_other_summaries(const SummaryList& list, std::string_view conversation_id) {
  SummaryList kept;
  kept.reserve(list.size());
  for (const IndexEntry& e : list) {
    if (!e.has_id(conversation_id)) kept.push_back(e);
  }
  return kept;
}

std::optional<Json> find_latest_nonempty_summary(const SummaryList& list) {
  for (const IndexEntry& e : list) {
    if (e.count() == IndexEntry::Count::kPositive) return e.summary();
  }
  return std::nullopt;
}

namespace {

// Says on standard error when the history cannot be read, once until it can again.
Result<IndexSnapshot> log_history_read_locked(ConversationFiles::IndexCache& cache,
                                              Result<IndexSnapshot> read) {
  if (!read && !cache.read_failing) log_line("[convo] " + read.error());
  cache.read_failing = !read;
  return read;
}

}  // namespace

Result<IndexSnapshot> load_or_rebuild_index_locked(ConversationFiles& files) {
  auto& cache = files.index_cache;
  // Changes not written yet are newer than the file.
  if (cache.list && cache.unwritten) return IndexSnapshot(cache.list);
  ensure_store_dir(files.dir);
  const fs::path path = index_file_path(files);
  auto stamp = stat_file(path);
  if (cache.list && stamp && cache.stamp == stamp) return IndexSnapshot(cache.list);

  // Judged before the index is read: the first open of this process takes an index that
  // lists every file as it stands without comparing them one by one.
  const bool first_open = !cache.reconciled;
  const bool dir_unchanged = first_open && stamp && dir_unchanged_since_index(files, *stamp);
  SealedText read = read_sealed_text_checked(path);
  std::optional<SummaryList> entries;
  if (read.text) {
    entries = read_index_text(std::move(*read.text));
    if (!entries) read.fault = SealedReadFault::kNotJson;
  }
  if (entries) {
    SummaryList list = std::move(*entries);
    // A run without the key (or one that ended abruptly) may have changed the files without
    // the index: bring it in line once, when the store is first opened.
    bool changed = false;
    if (first_open && dir_unchanged) {
      // Nothing was written in the directory since, our temporary files included.
      cache.vouches_for_folder = true;
      cache.left_out_unread = false;
      remove_stale_temp_files_of_attachments(files);
    } else if (first_open) {
      const bool temp_left = remove_stale_temp_files_of_store(files);
      Seen seen;
      auto compared = reconcile_with_files(
          files, list, stamp ? std::optional<std::int64_t>(stamp->mtime_ns) : std::nullopt, seen);
      // Nothing is taken from an index that could not be compared with the folder: the next
      // read tries again.
      if (!compared) return Error{compared.error()};
      changed = *compared;
      cache.vouches_for_folder = seen.every_file && !temp_left;
      cache.left_out_unread = seen.may_pass;
    } else {
      cache.vouches_for_folder = false;  // written by someone else meanwhile
    }
    cache.reconciled = true;
    cache.kept_in_memory = false;
    if (changed) return write_index_now_locked(files, std::move(list));
    // The index agrees with every file as it stands: from now on it vouches for the folder.
    if (first_open && !dir_unchanged && stamp && cache.vouches_for_folder)
      mark_dir_indexed_locked(files, *stamp);
    set_cache_list(cache, std::move(list));
    cache.sorted = false;
    ++cache.changes;
    cache.stamp = stamp;
    return IndexSnapshot(cache.list);
  }

  // An index sealed under a key this process does not have is not damaged: replacing it with
  // what this process can read would hide every conversation for good. List from the files
  // for this run and leave the index alone. A damaged index is rebuilt and written. A folder
  // that cannot be listed gives neither: the index in memory and on disk stays as it was.
  const bool foreign = read.fault == SealedReadFault::kForeign;
  // Swept at every rebuild, which reads every file anyway: whether one of ours is left decides
  // whether the index written next may vouch for the folder.
  const bool temp_left = !foreign && remove_stale_temp_files_of_store(files);
  Seen seen;
  auto rebuilt = rebuild_from_files(files, seen);
  if (!rebuilt) return Error{rebuilt.error()};
  if (foreign && !cache.kept_in_memory) {
    log_line("[convo] index.json cannot be opened here; listing from the files and keeping it");
  }
  cache.kept_in_memory = foreign;
  if (!foreign) cache.reconciled = true;
  cache.stamp = foreign ? stamp : std::nullopt;
  cache.vouches_for_folder = seen.every_file && !temp_left;
  cache.left_out_unread = seen.may_pass;
  return write_index_now_locked(files, std::move(*rebuilt));
}

IndexSnapshot write_index_locked(ConversationFiles& files, SummaryList list) {
  sort_by_updated_at(list);
  auto& cache = files.index_cache;
  set_cache_list(cache, std::move(list));
  cache.sorted = true;
  index_changed_locked(files);
  return cache.list;
}

namespace {

// The index list a change goes into: the index as loaded, else (the folder cannot be read just
// now) the one last read, which the file follows once it can be written. None before any was
// read: the next open compares the folder with the index.
SummaryList* list_to_change_locked(ConversationFiles& files) {
  // Not kept: a holder would force a copy.
  if (!load_or_rebuild_index_locked(files) && !files.index_cache.list) return nullptr;
  return &owned_list_locked(files);
}

}  // namespace

void put_summary_locked(ConversationFiles& files, const Json& summary) {
  SummaryList* changing = list_to_change_locked(files);
  if (!changing) return;
  SummaryList& list = *changing;
  IndexEntry entry(summary);
  const std::string id(entry.id().value_or(std::string_view()));
  auto& cache = files.index_cache;
  auto is_it = [&](const IndexEntry& e) { return e.has_id(id); };
  const auto old = std::find_if(list.begin(), list.end(), is_it);
  const bool adds_messages = has_messages(entry);
  // The common save: the conversation's one entry takes its new place by moving only the
  // entries between its old place and that one, not the whole list.
  if (cache.sorted && old != list.end() && std::find_if(old + 1, list.end(), is_it) == list.end()) {
    cache.with_messages -= has_messages(*old);
    cache.with_messages += adds_messages;
    *old = std::move(entry);
    const std::string_view key = old->sort_key();
    auto newer_or_as_new = [&](const IndexEntry& e) { return e.sort_key() >= key; };
    const auto left = std::partition_point(list.begin(), old, newer_or_as_new);
    if (left != old) {
      std::rotate(left, old, old + 1);
    } else {
      std::rotate(old, old + 1, std::partition_point(old + 1, list.end(), newer_or_as_new));
    }
    index_changed_locked(files);
    return;
  }
  std::erase_if(list, [&](const IndexEntry& e) {
    if (!is_it(e)) return false;
    cache.with_messages -= has_messages(e);
    return true;
  });
  if (!cache.sorted) {
    if (!std::is_sorted(list.begin(), list.end(), newer_first)) sort_by_updated_at(list);
    cache.sorted = true;
  }
  // After every entry that sorts before it or with it: where a stable sort puts a last entry.
  const auto at = std::partition_point(list.begin(), list.end(),
                                       [&](const IndexEntry& e) { return !newer_first(entry, e); });
  list.insert(at, std::move(entry));
  cache.with_messages += adds_messages;
  index_changed_locked(files);
}

void drop_summary_locked(ConversationFiles& files, std::string_view conversation_id) {
  SummaryList* changing = list_to_change_locked(files);
  if (!changing) return;
  auto& cache = files.index_cache;
  std::erase_if(*changing, [&](const IndexEntry& e) {
    if (!e.has_id(conversation_id)) return false;
    cache.with_messages -= has_messages(e);
    return true;
  });
  index_changed_locked(files);
}

void flush_conversation_index(ConversationFiles& files) {
  std::lock_guard one_writer(files.index_write_lock);
  const fs::path path = index_file_path(files);
  std::string text;
  std::uint64_t change = 0;
  timespec taken{};
  {
    std::lock_guard guard(files.lock);
    const auto& cache = files.index_cache;
    if (!cache.unwritten || !cache.list) return;
    // Joined here, not held: a save meanwhile changes the list in place without copying it.
    text = index_text(*cache.list);
    change = cache.changes;
    // The file is dated back to this moment (whole seconds, the coarsest clock a file system
    // keeps): a conversation file saved after it is dated no earlier, so the open after a
    // crash reads it again (reconcile_with_files).
    ::clock_gettime(CLOCK_REALTIME_COARSE, &taken);
    taken.tv_nsec = 0;
  }
  // A store whose folder is gone (removed with everything in it) is not made again for its
  // index alone.
  std::error_code ec;
  if (!fs::is_directory(files.dir, ec)) return;
  auto staged = StagedFile::write(path, seal_envelope(text), taken);
  // Put in place under the lock, so that no save falls between the check below and the rename.
  std::lock_guard guard(files.lock);
  Status written = staged ? staged->commit() : Status(Error{staged.error()});
  if (!written) {
    log_line("[convo] index write failed: " + written.error());
    return;  // kept in memory; tried again with the next change
  }
  auto& cache = files.index_cache;
  cache.stamp = stat_file(path);
  if (cache.changes == change) {
    cache.unwritten = false;
    if (cache.stamp && cache.vouches_for_folder) mark_dir_indexed_locked(files, *cache.stamp);
  }
}

Status save_conversation_locked(ConversationFiles& files, Json& conversation) {
  conversation["updatedAt"] = now_rfc3339();
  const std::string id = json_string_or_empty(conversation, "id");
  auto path = conversation_file_path(files, id);
  if (!path) return fail(path.error());
  if (Status written = write_sealed_json(*path, conversation); !written) return written;
  put_summary_locked(files, summarize_conversation(conversation));
  return {};
}

bool delete_conversation_files_locked(ConversationFiles& files, std::string_view conversation_id) {
  auto path = conversation_file_path(files, conversation_id);
  if (!path) return false;
  std::error_code ec;
  fs::remove(*path, ec);
  if (auto dir = attachment_dir_path(files, conversation_id)) fs::remove_all(*dir, ec);
  drop_summary_locked(files, conversation_id);
  return true;
}

namespace {

// The index with the conversation files left out of it because they could not be read looked
// for again (the fault may have passed).
Result<IndexSnapshot> look_for_left_out_locked(ConversationFiles& files, IndexSnapshot index) {
  SummaryList list = *index;
  Seen seen;
  // Entries already listed are as new as their files: only the files without one are read.
  auto changed = reconcile_with_files(files, list, INT64_MAX, seen);
  if (!changed) return Error{changed.error()};
  files.index_cache.left_out_unread = seen.may_pass;
  if (!*changed) return index;
  return write_index_locked(files, std::move(list));
}

// The index for a list: a list looks again for what the last one could not read, only while
// something was left out so.
Result<IndexSnapshot> index_for_list_locked(ConversationFiles& files) {
  auto& cache = files.index_cache;
  auto loaded = load_or_rebuild_index_locked(files);
  if (loaded && cache.left_out_unread) loaded = look_for_left_out_locked(files, *loaded);
  return log_history_read_locked(cache, std::move(loaded));
}

}  // namespace

Result<IndexSnapshot> list_conversation_summaries(ConversationFiles& files) {
  std::lock_guard guard(files.lock);
  return index_for_list_locked(files);
}

Result<IndexListing> list_conversation_index(ConversationFiles& files) {
  std::lock_guard guard(files.lock);
  auto listed = index_for_list_locked(files);
  if (!listed) return Error{listed.error()};
  return IndexListing{std::move(*listed), files.index_cache.with_messages};
}

Status set_conversation_status(ConversationFiles& files, std::string_view conversation_id,
                               std::string_view status) {
  std::lock_guard guard(files.lock);
  auto record = read_conversation_file_locked(files, conversation_id);
  if (!record) return fail("no such conversation");
  (*record)["status"] = std::string(status);
  return save_conversation_locked(files, *record);
}

Status set_conversation_mode(ConversationFiles& files, std::string_view conversation_id,
                             std::string_view mode) {
  std::lock_guard guard(files.lock);
  auto record = read_conversation_file_locked(files, conversation_id);
  if (!record) return fail("no such conversation");
  (*record)["mode"] = stored_mode(mode);
  return save_conversation_locked(files, *record);
}

bool delete_conversation_files(ConversationFiles& files, std::string_view conversation_id) {
  bool deleted;
  {
    std::lock_guard guard(files.lock);
    deleted = delete_conversation_files_locked(files, conversation_id);
  }
  // A deleted conversation leaves the index file at once.
  if (deleted) flush_conversation_index(files);
  return deleted;
}

}  // namespace vantrelo
