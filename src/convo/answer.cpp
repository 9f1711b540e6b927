#include "convo/answer.hpp"

#include <algorithm>
#include <vector>

#include "convo/attachments.hpp"
#include "convo/index.hpp"
#include "convo/messages.hpp"
#include "convo/running.hpp"
#include "convo/validation.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vantrelo {

namespace {

// Validates, then stores the question(s), the empty answer and the mode. The status "active"
// is set with the registration.
Status store_question(ConversationService& service, const AnswerQuestion& question) {
  const std::string& conversation_id = question.conversation_id;
  const std::string& message_id = question.message_id;
  if (!is_valid_record_id(conversation_id) || !is_valid_record_id(message_id)) {
    return fail("invalid conversation or message id");
  }
  ConversationFiles& files = service.files();
  const auto conversation = load_conversation(files, conversation_id);
  if (!conversation) return fail("no such conversation");

  std::vector<std::string> existing;
  if (const Json* messages = json_array(*conversation, "messages"))
    existing = collect_message_ids(*messages);
  auto known = [&](const std::string& id) {
    return std::find(existing.begin(), existing.end(), id) != existing.end();
  };
  if (known(message_id)) return fail("duplicate message id");

  std::vector<Json> candidates;
  if (question.prior_messages.is_array()) {
    const std::size_t n = std::min(question.prior_messages.size(), kMaxPriorMessages);
    for (std::size_t i = 0; i < n; ++i) candidates.push_back(question.prior_messages[i]);
  }
  if (question.user_message) candidates.push_back(*question.user_message);
  std::vector<Json> to_store;
  for (const Json& candidate : candidates) {
    auto valid = validate_user_message(candidate);
    if (!valid) return fail(valid.error());
    if (known(json_string_or_empty(*valid, "id"))) continue;
    to_store.push_back(std::move(*valid));
  }

  if (service.has_running_answer(conversation_id)) service.cancel_running_answer(conversation_id);

  for (Json& message : to_store) {
    auto extracted = extract_message_attachments(service, conversation_id, message);
    if (!extracted) return fail(extracted.error());
    message = std::move(*extracted);
    auto appended = append_message(files, conversation_id, std::move(message));
    if (!appended) return fail(appended.error());
  }
  // Marked before it is stored: a run that ends before the answer's end is stored leaves the
  // mark, and the next open makes the answer "interrupted".
  if (Status marked = mark_answer_running(files, conversation_id, message_id); !marked)
    return marked;
  auto answer = append_message(
      files, conversation_id,
      Json{{"content", ""}, {"id", message_id}, {"role", "ai"}, {"status", "streaming"}});
  if (!answer) {
    clear_answer_running(files, conversation_id, message_id);
    return fail(answer.error());
  }

  const std::string mode = cut_chars(question.chat_mode, 32);
  if (!mode.empty() && json_string(*conversation, "mode") != mode) {
    if (auto st = set_conversation_mode(files, conversation_id, mode); !st) {
      leave_answer_running(files, conversation_id, message_id);
      return st;
    }
  }
  return {};
}

void log_unstored(const BegunAnswer& answer, std::string_view what, const Status& written) {
  if (written) return;
  log_line("[convo] the " + std::string(what) + " of answer " + answer.message_id +
           " in conversation " + answer.conversation_id +
           " could not be stored: " + written.error());
}

}  // namespace

Result<BegunAnswer> begin_answer(ConversationService& service, const AnswerQuestion& question) {
  if (auto st = store_question(service, question); !st) return fail(st.error());

  // From here on the answer always ends in one of the three states. The status is set in the
  // same hold of the registry as the entry, so an answer this one displaces cannot mark the
  // conversation "interrupted" after it was set "active" for this one.
  AnswerStreamRegistry& registry = service.registry();
  BegunAnswer answer{question.conversation_id, question.message_id, registry.take_stream_id(),
                     std::make_shared<CancelSignal>(), std::make_shared<PartialText>()};
  if (auto st = registry.insert_after(
          answer.conversation_id,
          AnswerStream{answer.message_id, answer.cancel, answer.partial, answer.stream_id},
          [&] {
            return set_conversation_status(service.files(), answer.conversation_id, "active");
          });
      !st) {
    // The empty answer is stored "streaming" and never ends: the next open ends it.
    leave_answer_running(service.files(), answer.conversation_id, answer.message_id);
    return fail(st.error());
  }
  return answer;
}

namespace {

// The conversation or the answer was deleted while it streamed: there is nothing to store the
// end in, and nothing failed.
bool is_gone(const Status& written) {
  return !written &&
         (written.error() == "no such conversation" || written.error() == "no such message");
}

}  // namespace

void finish_answer(ConversationService& service, const BegunAnswer& answer,
                   const AnswerEnding& ending) {
  ConversationFiles& files = service.files();
  AnswerStreamRegistry& registry = service.registry();
  const std::string& id = answer.conversation_id;
  const Status stored = update_message(files, id, answer.message_id, ending.message_patch);
  log_unstored(answer, "end", stored);
  if (!stored && !is_gone(stored)) {
    leave_answer_running(files, id, answer.message_id);
    Json payload = ending.payload;
    if (service.note_answer_end_stored(false)) payload["saveError"] = stored.error();
    service.notify(ending.event, payload);
    registry.remove_if_current(id, answer.stream_id);
    return;
  }
  clear_answer_running(files, id, answer.message_id);
  if (stored) service.note_answer_end_stored(true);
  Status status;
  switch (ending.end) {
    case AnswerEnd::kComplete:
      // Checked and written in one hold: a newer answer registering in between would have
      // its "active" overwritten.
      registry.if_current(id, answer.stream_id,
                          [&] { status = set_conversation_status(files, id, "complete"); });
      break;
    case AnswerEnd::kError:
      registry.if_current(id, answer.stream_id,
                          [&] { status = set_conversation_status(files, id, "active"); });
      break;
    case AnswerEnd::kCancelled:
      registry.if_current(id, answer.stream_id,
                          [&] { status = set_conversation_status(files, id, "interrupted"); });
      break;
  }
  log_unstored(answer, "conversation status", status);
  service.notify(ending.event, ending.payload);
  registry.remove_if_current(id, answer.stream_id);
}

PartialAnswerStore::PartialAnswerStore(ConversationService& service, const BegunAnswer& answer,
                                       std::chrono::milliseconds interval)
    : service_(service),
      answer_(answer),
      interval_(interval),
      last_(std::chrono::steady_clock::now()) {}

PartialAnswerStore::~PartialAnswerStore() { stop(); }

void PartialAnswerStore::offer() {
  std::lock_guard guard(lock_);
  if (stopped_ || due_) return;  // a store already owed takes this text too
  due_ = std::max(std::chrono::steady_clock::now(), last_ + interval_);
  if (writer_.joinable()) {
    wake_.notify_one();
  } else {
    writer_ = std::thread([this] { run(); });
  }
}

void PartialAnswerStore::run() {
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return stopped_ || due_.has_value(); });
    if (stopped_) return;
    // Woken early only to stop: the text owed then is the end's to store.
    const auto due = *due_;
    if (wake_.wait_until(guard, due, [this] { return stopped_; })) return;
    due_.reset();
    last_ = std::chrono::steady_clock::now();
    guard.unlock();
    store();
    guard.lock();
  }
}

void PartialAnswerStore::store() {
  std::string text;
  {
    std::lock_guard guard(answer_.partial->lock);
    // The text only grows: the same length is the same text.
    if (answer_.partial->text.size() == stored_size_) return;
    text = answer_.partial->text;
  }
  stored_size_ = text.size();
  // Only while it streams: the exit pass may have stored the answer "interrupted" with a
  // longer text meanwhile. A failure (a full disk, the conversation deleted) is left to the
  // end, whose own store decides what the user is told.
  (void)update_message(service_.files(), answer_.conversation_id, answer_.message_id,
                       Json{{"content", std::move(text)}}, [](const Json& message) {
                         return json_string(message, "status") ==
                                std::optional<std::string>("streaming");
                       });
}

void PartialAnswerStore::stop() {
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

}  // namespace vantrelo
