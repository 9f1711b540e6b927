#pragma once
// The conversation service: the store's files, which conversation is active, the answers
// streaming right now, and the operations the channels call on whole conversations.
//
// Lock order: the active lock, then the registry's map lock, then the files lock. Nothing
// takes the registry or the active lock while it holds the files lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "convo/files.hpp"
#include "util/cancel_signal.hpp"
#include "util/event_sink.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace vantrelo {

// The answer text received so far, shared by the answer and the registry.
struct PartialText {
  std::mutex lock;
  std::string text;
  std::string copy() {
    std::lock_guard guard(lock);
    return text;
  }
  void append(std::string_view piece) {
    std::lock_guard guard(lock);
    text.append(piece);
  }
};

struct AnswerStream {
  std::string message_id;
  std::shared_ptr<CancelSignal> cancel;
  std::shared_ptr<PartialText> partial;
  std::uint64_t stream_id = 0;
};

// One running answer per conversation, and the counter that tells a newer answer from an
// older one. The answer itself inserts and removes its entry.
class AnswerStreamRegistry {
 public:
  // The next stream id; the first is 1.
  std::uint64_t take_stream_id();
  // Makes `stream` the conversation's entry. An answer it displaces (one that registered
  // after this answer checked for a running one) is cancelled in the same hold of the lock,
  // so no answer can run on where no later cancel or the exit pass would find it.
  void insert(const std::string& conversation_id, AnswerStream stream);
  // Runs `first` and, when it succeeds, inserts `stream` as insert does, in one hold of the
  // lock: an older answer that ends meanwhile either acts before both or sees itself replaced.
  Status insert_after(const std::string& conversation_id, AnswerStream stream,
                      const std::function<Status()>& first);
  // Whether the conversation's entry carries this stream id.
  bool is_current(const std::string& conversation_id, std::uint64_t stream_id);
  // Runs `act` only while the conversation's entry carries this stream id, in the same hold
  // of the lock; whether it ran.
  bool if_current(const std::string& conversation_id, std::uint64_t stream_id,
                  const std::function<void()>& act);
  // Removes the conversation's entry only when it still carries this stream id.
  void remove_if_current(const std::string& conversation_id, std::uint64_t stream_id);
  bool contains(const std::string& conversation_id);
  // Sets the cancel signal of the conversation's entry; false when there is none.
  bool cancel(const std::string& conversation_id);

 private:
  friend class ConversationService;
  std::mutex streams_lock_;
  std::map<std::string, AnswerStream, std::less<>> streams_;
  std::mutex counter_lock_;
  std::uint64_t next_stream_id_ = 0;
};

class ConversationService {
 public:
  ConversationService(std::shared_ptr<ConversationFiles> files, std::shared_ptr<EventSink> events);

  ConversationFiles& files() { return *files_; }
  const std::shared_ptr<ConversationFiles>& files_handle() const { return files_; }
  // Pushes to the overlay; a service built without an event sink drops the event.
  void notify(std::string_view event, const Json& payload) const;
  AnswerStreamRegistry& registry() { return registry_; }

  std::optional<std::string> get_active_conversation_id();
  // An id that is malformed or names nothing changes nothing and gives none; none clears the
  // active conversation. Switching away cancels the running answer of the one left.
  std::optional<std::string> set_active_conversation(std::optional<std::string> id);
  std::optional<std::string> take_active_conversation();

  bool has_running_answer(std::string_view conversation_id);
  bool cancel_running_answer(std::string_view conversation_id);

  std::optional<Json> get_conversation(std::string_view conversation_id);
  Result<Json> create_conversation(std::string_view mode);
  // {"conversations", "nextCursor", "total", "withMessages"}: 50 by default, 1 for 0, at most
  // 500; "withMessages" counts the conversations that have messages. Fails when the history
  // cannot be read.
  Result<Json> list_conversations_page(std::optional<std::uint64_t> limit,
                                       std::optional<std::string> cursor);
  std::optional<Json> rename_conversation(std::string_view conversation_id, std::string_view title);
  bool delete_conversation(std::string_view conversation_id);
  // Deletes conversations that were created and never used; gives how many went (none while
  // the history cannot be read).
  std::size_t prune_empty_conversations();
  // At exit: stores every running answer's partial text as "interrupted" and cancels it, then
  // writes the index's changes. Nothing while the storage key is not known yet: no answer can have
  // begun nor a record be written, and what waits for the key may hold the files lock meanwhile.
  void interrupt_running_answers();

  // Whether an answer's end was stored; for a failure, whether it is the first since an end
  // was stored (a full disk is told once, not at every answer).
  bool note_answer_end_stored(bool stored);

 private:
  void clear_active_if(std::string_view conversation_id);

  std::shared_ptr<ConversationFiles> files_;
  std::shared_ptr<EventSink> events_;
  AnswerStreamRegistry registry_;
  std::mutex active_lock_;
  std::optional<std::string> active_;
  std::atomic<bool> end_store_failing_{false};
};

std::shared_ptr<ConversationService> new_conversation_service(
    std::shared_ptr<ConversationFiles> files, std::shared_ptr<EventSink> events);

inline constexpr std::uint64_t kDefaultPageLimit = 50;
inline constexpr std::uint64_t kMaxPageLimit = 500;

}  // namespace vantrelo
