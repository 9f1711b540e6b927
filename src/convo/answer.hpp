#pragma once
// An answer's life in the store: begun (the question and an empty answer stored, the answer
// registered as the conversation's running one) and finished (its end stored and pushed, its
// entry removed). Whoever streams the answer needs nothing else of the store.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
// removes the answer's entry unless a newer answer took its place. A write that fails is
// logged; the push goes out all the same.
void finish_answer(ConversationService& service, const BegunAnswer& answer,
                   const AnswerEnding& ending);

}  // namespace vantrelo
