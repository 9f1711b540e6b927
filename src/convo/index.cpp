#include "convo/index.hpp"

#include <time.h>

#include <algorithm>
#include <numeric>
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

std::string_view sort_key(const Json& summary) {
  const Json* v = json_member(summary, "updatedAt");
  if (v && v->is_string()) return v->get_ref<const std::string&>();
  return {};
}

bool newer_first(const Json& a, const Json& b) { return sort_key(a) > sort_key(b); }

bool has_id(const Json& summary, std::string_view id) {
  const Json* v = json_member(summary, "id");
  return v && v->is_string() && v->get_ref<const std::string&>() == id;
}

SummaryList rebuild_from_files(ConversationFiles& files) {
  SummaryList list;
  std::error_code ec;
  fs::directory_iterator it(files.dir, ec);
  if (ec) return list;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = repair_utf8(it->path().filename().string());
    if (name.size() < 5 || !name.ends_with(".json") || name == "index.json") continue;
    auto value = read_sealed_json(it->path());
    if (!value || !value->is_object()) continue;
    // Only a record that names its own file: another is damaged (see
    // read_conversation_file_locked) and would list a conversation twice.
    const Json* id = json_member(*value, "id");
    if (!id || !id->is_string() || *id != name.substr(0, name.size() - 5)) continue;
    list.push_back(summarize_conversation(*value));
  }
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
// write (only names of our own pattern, only files older than this process).
void remove_stale_temp_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    if (!is_our_temp_name(it->path().filename().string())) continue;
    std::error_code stat_ec;
    if (!it->is_regular_file(stat_ec)) continue;
    const auto written = it->last_write_time(stat_ec);
    if (!stat_ec && written < g_process_start) fs::remove(it->path(), stat_ec);
  }
}

// The conversation files in the store's directory ("<id>.json") by id, with their time of
// last write.
std::unordered_map<std::string, fs::file_time_type> conversation_files_on_disk(
    const ConversationFiles& files) {
  std::unordered_map<std::string, fs::file_time_type> ids;
  std::error_code ec;
  fs::directory_iterator it(files.dir, ec);
  if (ec) return ids;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".json") || name == "index.json") continue;
    std::string id = name.substr(0, name.size() - 5);
    std::error_code time_ec;
    const auto written = it->last_write_time(time_ec);
    if (is_valid_record_id(id)) ids.emplace(std::move(id), written);
  }
  return ids;
}

// Stale temporary files of the store's directory and of its attachment folders.
void remove_stale_temp_files_of_store(const ConversationFiles& files) {
  remove_stale_temp_files(files.dir);
  std::error_code ec;
  fs::directory_iterator att(files.dir / "attachments", ec);
  if (ec) return;
  for (auto end = fs::directory_iterator(); att != end; att.increment(ec)) {
    if (ec) break;
    std::error_code dir_ec;
    if (att->is_directory(dir_ec)) remove_stale_temp_files(att->path());
  }
}

// Drops entries whose file is gone, adds the files that have no entry and can be read, and
// reads again the files written since the index (a run that ended between the two writes of a
// save left a stale entry). A file that cannot be read keeps the entry it has and is never
// touched. True when the list changed.
bool reconcile_with_files(ConversationFiles& files, SummaryList& list,
                          std::optional<fs::file_time_type> index_written) {
  const auto on_disk = conversation_files_on_disk(files);
  std::unordered_set<std::string> listed;
  const std::size_t before = list.size();
  bool changed = false;
  std::erase_if(list, [&](const Json& summary) {
    const Json* id = json_member(summary, "id");
    if (!id || !id->is_string()) return true;
    const auto file = on_disk.find(id->get_ref<const std::string&>());
    if (file == on_disk.end()) return true;
    listed.insert(file->first);
    return false;
  });
  changed = list.size() != before;
  for (Json& summary : list) {
    const std::string& id = summary["id"].get_ref<const std::string&>();
    // Not older than the index: the same clock tick can hold both writes.
    if (index_written && on_disk.at(id) < *index_written) continue;
    auto record = read_conversation_file_locked(files, id);
    if (!record) continue;
    Json fresh = summarize_conversation(*record);
    if (fresh != summary) {
      summary = std::move(fresh);
      changed = true;
    }
  }
  for (const auto& [id, written] : on_disk) {
    if (listed.contains(id)) continue;
    auto record = read_conversation_file_locked(files, id);
    const Json* record_id = record ? json_member(*record, "id") : nullptr;
    if (!record_id || !record_id->is_string()) continue;
    list.push_back(summarize_conversation(*record));
    changed = true;
  }
  return changed;
}

// The array text of the list without copying its entries into one JSON value.
std::string index_text(const SummaryList& list) {
  std::string text = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) text += ',';
    text += dump_compact(list[i]);
  }
  text += ']';
  return text;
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
  cache.list = std::make_shared<SummaryList>(std::move(list));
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
  for (const Json& s : list) {
    if (!has_id(s, conversation_id)) kept.push_back(s);
  }
  return kept;
}

std::optional<Json> find_latest_nonempty_summary(const SummaryList& list) {
  for (const Json& s : list) {
    auto count = json_int(s, "messageCount");
    if (count && *count > 0) return s;
  }
  return std::nullopt;
}

IndexSnapshot load_or_rebuild_index_locked(ConversationFiles& files) {
  auto& cache = files.index_cache;
  // Changes not written yet are newer than the file.
  if (cache.list && cache.unwritten) return cache.list;
  ensure_store_dir(files.dir);
  const fs::path path = index_file_path(files);
  auto stamp = stat_file(path);
  if (cache.list && stamp && cache.stamp == stamp) return cache.list;

  SealedRead read = read_sealed_json_checked(path);
  if (read.value && read.value->is_array()) {
    SummaryList list;
    list.reserve(read.value->size());
    for (Json& entry : *read.value) list.push_back(std::move(entry));
    cache.kept_in_memory = false;
    // A run without the key (or one that ended abruptly) may have changed the files without
    // the index: bring it in line once, when the store is first opened.
    if (!cache.reconciled) {
      cache.reconciled = true;
      remove_stale_temp_files_of_store(files);
      std::error_code ec;
      const auto index_written = fs::last_write_time(path, ec);
      if (reconcile_with_files(
              files, list, ec ? std::nullopt : std::optional<fs::file_time_type>(index_written)))
        return write_index_now_locked(files, std::move(list));
    }
    cache.list = std::make_shared<SummaryList>(std::move(list));
    cache.sorted = false;
    ++cache.changes;
    cache.stamp = stamp;
    return cache.list;
  }

  // An index sealed under a key this process does not have is not damaged: replacing it with
  // what this process can read would hide every conversation for good. List from the files
  // for this run and leave the index alone. A damaged index is rebuilt and written.
  const bool foreign = read.fault == SealedReadFault::kForeign;
  if (foreign && !cache.kept_in_memory) {
    log_line("[convo] index.json cannot be opened here; listing from the files and keeping it");
  }
  cache.kept_in_memory = foreign;
  if (!foreign && !cache.reconciled) {
    cache.reconciled = true;
    remove_stale_temp_files_of_store(files);
  }
  cache.stamp = foreign ? stamp : std::nullopt;
  return write_index_now_locked(files, rebuild_from_files(files));
}

IndexSnapshot write_index_locked(ConversationFiles& files, SummaryList list) {
  sort_by_updated_at(list);
  auto& cache = files.index_cache;
  cache.list = std::make_shared<SummaryList>(std::move(list));
  cache.sorted = true;
  index_changed_locked(files);
  return cache.list;
}

void put_summary_locked(ConversationFiles& files, Json summary) {
  (void)load_or_rebuild_index_locked(files);  // not kept: a holder would force a copy
  SummaryList& list = owned_list_locked(files);
  const std::string id = json_string_or_empty(summary, "id");
  std::erase_if(list, [&](const Json& s) { return has_id(s, id); });
  auto& cache = files.index_cache;
  if (!cache.sorted) {
    if (!std::is_sorted(list.begin(), list.end(), newer_first)) sort_by_updated_at(list);
    cache.sorted = true;
  }
  // After every entry that sorts before it or with it: where a stable sort puts a last entry.
  const auto at = std::partition_point(list.begin(), list.end(),
                                       [&](const Json& s) { return !newer_first(summary, s); });
  list.insert(at, std::move(summary));
  index_changed_locked(files);
}

void drop_summary_locked(ConversationFiles& files, std::string_view conversation_id) {
  (void)load_or_rebuild_index_locked(files);
  SummaryList& list = owned_list_locked(files);
  std::erase_if(list, [&](const Json& s) { return has_id(s, conversation_id); });
  index_changed_locked(files);
}

void flush_conversation_index(ConversationFiles& files) {
  std::lock_guard one_writer(files.index_write_lock);
  const fs::path path = index_file_path(files);
  IndexSnapshot list;
  std::uint64_t change = 0;
  timespec taken{};
  {
    std::lock_guard guard(files.lock);
    const auto& cache = files.index_cache;
    if (!cache.unwritten || !cache.list) return;
    list = cache.list;
    change = cache.changes;
    // The file is dated back to this moment (whole seconds, the coarsest clock a file system
    // keeps): a conversation file saved after it is dated no earlier, so the open after a
    // crash reads it again (reconcile_with_files).
    ::clock_gettime(CLOCK_REALTIME_COARSE, &taken);
    taken.tv_nsec = 0;
  }
  std::string text = index_text(*list);
  list.reset();  // a save meanwhile changes the list in place again
  // A store whose folder is gone (removed with everything in it) is not made again for its
  // index alone.
  std::error_code ec;
  if (!fs::is_directory(files.dir, ec)) return;
  Status written = write_file_atomically(path, seal_envelope(text), taken);
  std::lock_guard guard(files.lock);
  auto& cache = files.index_cache;
  if (!written) {
    log_line("[convo] index write failed: " + written.error());
    return;  // kept in memory; tried again with the next change
  }
  cache.stamp = stat_file(path);
  if (cache.changes == change) cache.unwritten = false;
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

IndexSnapshot list_conversation_summaries(ConversationFiles& files) {
  std::lock_guard guard(files.lock);
  return load_or_rebuild_index_locked(files);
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
