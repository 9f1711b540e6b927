/*
 * Runs the operations on whole conversations over the stored record files and keeps two pieces of
 * shared state: which conversation is active, and which answer streams into each one. An answer is
 * known by its stream id; once a newer entry takes its place, the old id no longer matches and
 * calls made with it change nothing. Cancelling only raises the entry's signal: the entry stays in
 * the map until it is removed by id, replaced, or taken by the exit pass. Leaving or deleting the
 * active conversation cancels the answer running in it.
 */
#include "convo/service.hpp"

#include <algorithm>

#include "convo/index.hpp"
#include "convo/messages.hpp"
#include "convo/records.hpp"
#include "convo/running.hpp"
#include "convo/validation.hpp"
#include "secret/storage_key.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace vantrelo {

// --- AnswerStreamRegistry -------------------------------------------------------------------

std::uint64_t AnswerStreamRegistry::take_stream_id() {
  // The counter has its own lock, so taking an id does not wait while insert_after runs its
  // callback under the map's lock. Ids start at 1, so the 0 an AnswerStream begins with matches
  // none given out here.
  std::lock_guard guard(counter_lock_);
  return ++next_stream_id_;
}

namespace {

// The caller holds streams_lock_, which is not recursive and so must not be taken again here.
void insert_locked(std::map<std::string, AnswerStream, std::less<>>& streams,
                   const std::string& conversation_id, AnswerStream stream) {
  // `stream` goes in as a copy, so it is still whole for the replacement below when the key is
  // already taken.
  auto [it, inserted] = streams.try_emplace(conversation_id, stream);
  if (inserted) return;
  // The signal is raised before the entry is overwritten, because the map reaches the older answer
  // only through it.
  if (it->second.cancel) it->second.cancel->cancel();
  it->second = std::move(stream);
}

}  // namespace

void AnswerStreamRegistry::insert(const std::string& conversation_id, AnswerStream stream) {
  std::lock_guard guard(streams_lock_);
  insert_locked(streams_, conversation_id, std::move(stream));
}

Status AnswerStreamRegistry::insert_after(const std::string& conversation_id, AnswerStream stream,
                                          const std::function<Status()>& first) {
  // `first` runs with the map's lock held: it may take the files lock, but must not call a
  // registry method that takes this lock again.
  std::lock_guard guard(streams_lock_);
  // On failure the map is untouched, so an older answer is neither displaced nor cancelled.
  if (Status st = first(); !st) return st;
  insert_locked(streams_, conversation_id, std::move(stream));
  return {};
}

// The result holds only for the moment of the check; a step that depends on it belongs in
// if_current.
bool AnswerStreamRegistry::is_current(const std::string& conversation_id, std::uint64_t stream_id) {
  std::lock_guard guard(streams_lock_);
  auto it = streams_.find(conversation_id);
  return it != streams_.end() && it->second.stream_id == stream_id;
}

bool AnswerStreamRegistry::if_current(const std::string& conversation_id, std::uint64_t stream_id,
                                      const std::function<void()>& act) {
  std::lock_guard guard(streams_lock_);
  auto it = streams_.find(conversation_id);
  if (it == streams_.end() || it->second.stream_id != stream_id) return false;
  // No newer answer can register between the check and this call. As with `first` above, `act`
  // must not come back for the map's lock.
  act();
  return true;
}

void AnswerStreamRegistry::remove_if_current(const std::string& conversation_id,
                                             std::uint64_t stream_id) {
  std::lock_guard guard(streams_lock_);
  auto it = streams_.find(conversation_id);
  // A displaced answer may get here after its successor registered; without the id check it would
  // erase the newer entry, and no cancel could find that answer.
  if (it != streams_.end() && it->second.stream_id == stream_id) streams_.erase(it);
}

bool AnswerStreamRegistry::contains(const std::string& conversation_id) {
  std::lock_guard guard(streams_lock_);
  return streams_.count(conversation_id) != 0;
}

bool AnswerStreamRegistry::cancel(const std::string& conversation_id) {
  std::lock_guard guard(streams_lock_);
  auto it = streams_.find(conversation_id);
  if (it == streams_.end()) return false;
  // The entry stays, so contains still gives true and a second cancel succeeds too, until the
  // entry is removed.
  if (it->second.cancel) it->second.cancel->cancel();
  return true;
}

// --- ConversationService --------------------------------------------------------------------

bool ConversationService::note_answer_end_stored(bool stored) {
  if (stored) {
    end_store_failing_.store(false);
    return false;
  }
  // exchange gives the earlier value, so only the change from working to failing reports true:
  // failed, failed, stored, failed gives true, false, false, true.
  return !end_store_failing_.exchange(true);
}

ConversationService::ConversationService(std::shared_ptr<ConversationFiles> files,
                                         std::shared_ptr<EventSink> events)
    : files_(std::move(files)), events_(std::move(events)) {}

std::shared_ptr<ConversationService> new_conversation_service(
    std::shared_ptr<ConversationFiles> files, std::shared_ptr<EventSink> events) {
  return std::make_shared<ConversationService>(std::move(files), std::move(events));
}

void ConversationService::notify(std::string_view event, const Json& payload) const {
  if (events_) events_->emit("overlay", event, payload);
}

std::optional<std::string> ConversationService::get_active_conversation_id() {
  std::lock_guard guard(active_lock_);
  return active_;
}

std::optional<std::string> ConversationService::set_active_conversation(
    std::optional<std::string> id) {
  // Checked before the active lock is taken, so loading the record does not hold up other users of
  // the active id.
  if (id && (!is_valid_conversation_id(*id) || !load_conversation(*files_, *id))) {
    return std::nullopt;
  }
  std::lock_guard guard(active_lock_);
  // Choosing the conversation that is already active leaves its answer running; clearing cancels
  // it.
  if (active_ && (!id || *id != *active_)) cancel_running_answer(*active_);
  active_ = id;
  return id;
}

std::optional<std::string> ConversationService::take_active_conversation() {
  std::lock_guard guard(active_lock_);
  std::optional<std::string> taken = std::move(active_);
  // A moved-from optional still counts as holding a value, so it has to be reset to mean that none
  // is active.
  active_.reset();
  if (taken) cancel_running_answer(*taken);
  return taken;
}

bool ConversationService::has_running_answer(std::string_view conversation_id) {
  return registry_.contains(std::string(conversation_id));
}

bool ConversationService::cancel_running_answer(std::string_view conversation_id) {
  return registry_.cancel(std::string(conversation_id));
}

std::optional<Json> ConversationService::get_conversation(std::string_view conversation_id) {
  if (!is_valid_conversation_id(conversation_id)) return std::nullopt;
  return load_conversation(*files_, conversation_id);
}

Result<Json> ConversationService::create_conversation(std::string_view mode) {
  std::string stored = stored_mode(mode);
  {
    std::lock_guard guard(active_lock_);
    if (active_) cancel_running_answer(*active_);
  }
  Json record;
  {
    std::lock_guard guard(files_->lock);
    record = new_conversation_record(new_uuid(), std::move(stored), now_rfc3339());
    const std::string& id = record["id"].get_ref<const std::string&>();
    auto path = conversation_file_path(*files_, id);
    if (!path) return fail(path.error());
    // The index entry follows the file within one hold of the files lock; a failed write returns
    // first and adds no entry.
    if (Status written = write_sealed_json(*path, record); !written) return fail(written.error());
    put_summary_locked(*files_, summarize_conversation(record));
  }
  {
    std::lock_guard guard(active_lock_);
    // Set last and in a hold of its own: the files lock is already released, as the lock order
    // asks, and a failed write has left the earlier id in place.
    active_ = record["id"].get<std::string>();
  }
  return record;
}

Result<Json> ConversationService::list_conversations_page(std::optional<std::uint64_t> limit,
                                                          std::optional<std::string> cursor) {
  auto listed = list_conversation_index(*files_);
  if (!listed) return Error{listed.error()};
  const IndexSnapshot& summaries = listed->summaries;
  const std::size_t total = summaries->size();
  const std::size_t with_messages = listed->with_messages;
  std::uint64_t n = limit.value_or(kDefaultPageLimit);
  // A limit of 0 becomes 1 and 900 becomes 500.
  n = std::clamp<std::uint64_t>(n, 1, kMaxPageLimit);

  std::size_t start = 0;
  if (cursor && !cursor->empty()) {
    // The cursor is the id of the last conversation on the previous page, so this page starts one
    // after it. An id no longer listed gives an empty page with the totals and no next cursor.
    auto it = std::find_if(summaries->begin(), summaries->end(),
                           [&](const IndexEntry& e) { return e.has_id(*cursor); });
    if (it == summaries->end()) {
      return Json{{"conversations", Json::array()},
                  {"nextCursor", nullptr},
                  {"total", total},
                  {"withMessages", with_messages}};
    }
    start = static_cast<std::size_t>(it - summaries->begin()) + 1;
  }

  Json page = Json::array();
  for (std::size_t i = start; i < total && page.size() < n; ++i)
    page.push_back((*summaries)[i].summary());
  Json next = nullptr;
  // With 120 conversations and the default limit, pages start at 0, 50 and 100; the third holds
  // 20, and 100 + 20 is not below 120, so no cursor follows.
  if (!page.empty() && start + page.size() < total) {
    const Json* id = json_member(page.back(), "id");
    next = id ? *id : Json(nullptr);
  }
  return Json{{"conversations", std::move(page)},
              {"nextCursor", std::move(next)},
              {"total", total},
              {"withMessages", with_messages}};
}

std::optional<Json> ConversationService::rename_conversation(std::string_view conversation_id,
                                                             std::string_view title) {
  if (!get_conversation(conversation_id)) return std::nullopt;
  // Trimmed after the cut, so white space left at the cut goes too; a title of nothing but white
  // space becomes the untitled one.
  std::string new_title = trim(cut_chars(title, kMaxTitleChars));
  if (new_title.empty()) new_title = kUntitledTitle;

  std::lock_guard guard(files_->lock);
  // Read again under the lock: the record may have changed or gone since the check above, and
  // saving an older copy would undo that change.
  auto record = read_conversation_file_locked(*files_, conversation_id);
  if (!record) return std::nullopt;
  (*record)["title"] = std::move(new_title);
  Json renamed = *record;
  if (!save_conversation_locked(*files_, *record)) return std::nullopt;
  return renamed;
}

void ConversationService::clear_active_if(std::string_view conversation_id) {
  std::lock_guard guard(active_lock_);
  // Compared under the lock, so a conversation made active in the meantime is not cleared by
  // mistake.
  if (active_ && *active_ == conversation_id) active_.reset();
}

bool ConversationService::delete_conversation(std::string_view conversation_id) {
  if (!is_valid_conversation_id(conversation_id)) return false;
  // The answer is told to stop before its conversation's files go.
  cancel_running_answer(conversation_id);
  bool deleted = delete_conversation_files(*files_, conversation_id);
  clear_active_if(conversation_id);
  return deleted;
}

std::size_t ConversationService::prune_empty_conversations() {
  auto summaries = list_conversation_summaries(*files_);
  if (!summaries) return 0;
  std::size_t deleted = 0;
  for (const IndexEntry& summary : **summaries) {
    // Without a count the entry says nothing about the record: keep it.
    if (summary.count() != IndexEntry::Count::kOther) continue;
    const std::string id(summary.id().value_or(std::string_view()));
    // Skipped before the files lock is taken, since this check takes the registry's lock, which
    // comes earlier in the lock order.
    if (has_running_answer(id)) continue;

    bool gone = false;
    {
      // Load, check and delete in one hold, so a question stored meanwhile is never lost.
      std::lock_guard guard(files_->lock);
      auto record = read_conversation_file_locked(*files_, id);
      // A record this process cannot read (no key, another key) is kept as it is.
      const Json* messages = record ? json_array(*record, "messages") : nullptr;
      if (messages && messages->empty()) gone = delete_conversation_files_locked(*files_, id);
    }
    // Done after the block above has released the files lock, because clear_active_if takes the
    // active lock.
    if (gone) {
      ++deleted;
      clear_active_if(id);
    }
  }
  // One flush covers the whole pass and is left out when nothing was deleted.
  if (deleted) flush_conversation_index(*files_);
  return deleted;
}

void ConversationService::interrupt_running_answers() {
  // Every record the store writes is sealed, and a seal waits for the key: until it is known no
  // answer has begun and no record can be written. The lookup may stand at the keyring's unlock
  // prompt for as long as the user leaves it there, with a read of the store holding the files lock
  // until the key comes; waiting for that lock would keep the program from ending.
  if (!storage_key_known()) return;
  {
    // Held until every text is stored: an answer that asks meanwhile whether it is current waits,
    // then finds its entry gone and cannot act through if_current.
    std::lock_guard guard(registry_.streams_lock_);
    auto streams = std::move(registry_.streams_);
    // The standard does not promise that a moved-from map is empty, so it is cleared explicitly.
    registry_.streams_.clear();
    for (auto& [conversation_id, stream] : streams) {
      // An entry without a shared text is stored with empty content.
      std::string partial = stream.partial ? stream.partial->copy() : std::string();
      const Status stored =
          update_message(*files_, conversation_id, stream.message_id,
                         Json{{"content", std::move(partial)}, {"status", "interrupted"}});
      (void)set_conversation_status(*files_, conversation_id, "interrupted");
      // Not stored (a full disk): the mark stays, and the next open ends the answer.
      if (stored)
        clear_answer_running(*files_, conversation_id, stream.message_id);
      else
        leave_answer_running(*files_, conversation_id, stream.message_id);
      // Cancelled after the store attempt, whether or not it succeeded.
      if (stream.cancel) stream.cancel->cancel();
    }
  }
  // The process ends next: what the index has in memory goes to disk now.
  flush_conversation_index(*files_);
}

}  // namespace vantrelo
