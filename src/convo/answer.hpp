#pragma once
// An answer's life in the store: begun (the question and an empty answer stored, the answer
// registered as the conversation's running one) and finished (its end stored and pushed, its
// entry removed). Whoever streams the answer needs nothing else of the store.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "convo/service.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace vantrelo {

inline constexpr std::size_t kMaxPriorMessages = 8;

struct AnswerQuestion {
  std::string conversation_id;
  std::string message_id;  // the answer's id
  Json prior_messages;     // user messages sent earlier; the first kMaxPriorMessages count
  std::optional<Json> user_message;
  std::string chat_mode;  // "" leaves the conversation's mode as it is
};

struct BegunAnswer {
  std::string conversation_id;
  std::string message_id;
  std::uint64_t stream_id = 0;
  std::shared_ptr<CancelSignal> cancel;
  std::shared_ptr<PartialText> partial;  // the text so far, read by the exit pass
};

// Validates the ids and messages, stores the messages not stored yet, the empty answer
// ("streaming") and the mode, cancels the conversation's running answer, then registers this
// one and sets the conversation "active" in the same hold of the registry. On an error nothing
// is registered.
Result<BegunAnswer> begin_answer(ConversationService& service, const AnswerQuestion& question);

enum class AnswerEnd { kComplete, kError, kCancelled };

struct AnswerEnding {
  AnswerEnd end = AnswerEnd::kComplete;
  Json message_patch;      // merged into the stored answer
  std::string_view event;  // pushed to the overlay with `payload`
  Json payload;
};

// Stores the ending on the answer, sets the conversation's status while this answer is still
// its current one ("complete", "active" after an error, "interrupted"), pushes the event and
// removes the answer's entry unless a newer answer took its place. When the ending cannot be
// stored, the conversation's status is left as it was (the answer stays "streaming" on disk,
// with the text stored last, and the next open makes it "interrupted"), and the push carries
// "saveError" with the failure's text for the first such answer since an ending was stored.
void finish_answer(ConversationService& service, const BegunAnswer& answer,
                   const AnswerEnding& ending);

// How often at most the text of a running answer is stored while it streams, and how soon at
// the latest a piece that arrived is stored.
inline constexpr std::chrono::seconds kPartialAnswerStoreInterval{2};

// Stores the text of a running answer now and then while it streams, so that a kill loses
// seconds of the answer, not all of it, also when the stream pauses (a stalled answer is when
// users kill the program). Each store rewrites the conversation, so it runs on a thread of its
// own: reading the reply never waits for the disk. Only the answer's text is written; its
// status stays "streaming" until its end is stored.
class PartialAnswerStore {
 public:
  PartialAnswerStore(ConversationService& service, const BegunAnswer& answer,
                     std::chrono::milliseconds interval = kPartialAnswerStoreInterval);
  // Waits for a store under way.
  ~PartialAnswerStore();
  PartialAnswerStore(const PartialAnswerStore&) = delete;
  PartialAnswerStore& operator=(const PartialAnswerStore&) = delete;

  // The answer's text (`answer.partial`) grew. It is stored within the interval from now,
  // whether or not more comes, and never sooner than the interval after the last store began
  // (the first: after this store was made). Copies nothing and never waits for the disk.
  void offer();
  // Waits for a store under way; none starts after this, and text not stored yet is left to
  // the end's own store. Call before the end is stored.
  void stop();

 private:
  void run();
  void store();

  ConversationService& service_;
  const BegunAnswer& answer_;
  const std::chrono::milliseconds interval_;
  std::mutex lock_;
  std::condition_variable wake_;
  // Guarded by lock_: when the last store began; when a store is owed (none: nothing new).
  std::chrono::steady_clock::time_point last_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  bool stopped_ = false;
  std::size_t stored_size_ = 0;  // the writer's own
  std::thread writer_;           // started by the first offer
};

}  // namespace vantrelo
