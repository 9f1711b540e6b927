/*
 * Sends a question to the back end and turns the streamed reply into pushes and a stored answer.
 * stream_answer first lets prepare check and store the questions with an empty answer, then
 * registers the stream so that it can be cancelled or displaced. Reply bytes pass through
 * AnswerReader and LineSplitter, which joins lines cut between reads, to handle_answer_event,
 * which gathers the results in AnswerProgress. The outcome selects an end state that patches the
 * stored answer, pushes an event and builds the reply; the registry entry goes last.
 */
#include "api/answer_stream.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "api/api_client.hpp"
#include "config/config_store.hpp"
#include "convo/attachments.hpp"
#include "convo/index.hpp"
#include "convo/messages.hpp"
#include "convo/validation.hpp"
#include "util/text.hpp"

namespace vantrelo {

namespace {

// The space is part of the prefix. A line holding nothing else is trimmed to "data:", which is
// shorter than the prefix, and is ignored.
constexpr std::string_view kDataPrefix = "data: ";

enum class EndState { kComplete, kError, kCancelled };

}  // namespace

// ---------------------------------------------------------------- lines

bool LineSplitter::feed(std::string_view piece,
                        const std::function<void(std::string_view)>& on_line) {
  std::size_t at = 0;
  // A CR that ended the previous piece may be half of a CRLF. For "a\r" followed by "\nb\r\n" the
  // LF is dropped here, giving the lines "a" and "b" without an empty one between them. An empty
  // piece leaves the flag set.
  if (skip_lf_ && !piece.empty()) {
    if (piece[0] == '\n') at = 1;
    skip_lf_ = false;
  }
  while (at < piece.size()) {
    const std::size_t end = piece.find_first_of("\r\n", at);
    if (end == std::string_view::npos) {
      // The unfinished tail waits in buffer_ for the next piece. If that would take it past
      // max_line_, nothing is added and false tells the caller to stop.
      if (buffer_.size() + (piece.size() - at) > max_line_) return false;
      buffer_.append(piece.substr(at));
      return true;
    }
    // A line that lies whole in this piece is passed on without a copy. In both branches the view
    // is good only during the call, so on_line must not keep it.
    if (buffer_.empty()) {
      on_line(piece.substr(at, end - at));
    } else {
      buffer_.append(piece.substr(at, end - at));
      on_line(buffer_);
      buffer_.clear();
    }
    at = end + 1;
    if (piece[end] == '\r') {
      if (at < piece.size()) {
        if (piece[at] == '\n') ++at;
      } else {
        skip_lf_ = true;
      }
    }
  }
  return true;
}

// Hands out a last line that had no line ending. The buffer is cleared after the move, so a second
// call gives nullopt.
std::optional<std::string> LineSplitter::finish() {
  if (buffer_.empty()) return std::nullopt;
  std::string rest = std::move(buffer_);
  buffer_.clear();
  return rest;
}

// ---------------------------------------------------------------- events

void handle_answer_event(const AnswerEventContext& context, std::string_view line,
                         AnswerProgress& progress) {
  const std::string trimmed = trim(line);
  if (trimmed.size() < kDataPrefix.size() ||
      trimmed.compare(0, kDataPrefix.size(), kDataPrefix) != 0)
    return;
  const std::string_view rest = std::string_view(trimmed).substr(kDataPrefix.size());
  // This marker is not JSON and carries no data. The answer ends when the HTTP body does, not
  // here.
  if (rest == "[DONE]") return;
  const auto event = parse_json(rest);
  // A line that does not parse, or is no object, is skipped without failing the answer.
  if (!event || !event->is_object()) return;
  const auto type = json_string(*event, "type");
  if (!type) return;
  if (*type == "chunk") {
    std::string text = json_string_or_empty(*event, "text");
    // Tested before appending, so the answer never exceeds kMaxAnswerTextBytes. The flag stays
    // set: a later, shorter chunk that would still fit is dropped too, or the answer would have a
    // gap.
    if (progress.too_long || progress.answer.size() + text.size() > kMaxAnswerTextBytes) {
      progress.too_long = true;
      return;
    }
    progress.answer.append(text);
    // The text is added to both copies before the push below moves it away. progress.answer
    // belongs to this call, while the partial text is shared with the registry entry.
    context.partial.append(text);
    context.service.notify("vantrelo:llmChunk", Json{{"conversationId", context.conversation_id},
                                                     {"messageId", context.message_id},
                                                     {"text", std::move(text)}});
  } else if (*type == "done") {
    const Json* usage = json_member(*event, "usage");
    const Json* model = json_member(*event, "model");
    // A missing member becomes an explicit null, so the stored answer and the push carry the key
    // either way.
    progress.usage = usage ? *usage : Json(nullptr);
    progress.model = model ? *model : Json(nullptr);
  } else if (*type == "error") {
    // Only noted here: reading goes on, and stream_answer turns it into the error state once the
    // body has ended.
    progress.error = json_string(*event, "error").value_or(std::string(kAnswerFailedText));
  }
}

void AnswerReader::on_line(std::string_view bytes) {
  // Repair works on a joined line, not on each read, so a character whose bytes were split between
  // two reads is whole again and is not replaced.
  handle_answer_event(context_, repair_utf8(bytes), progress_);
}

bool AnswerReader::feed(std::string_view piece) {
  // The lines are read first, so too_long already covers this piece. False means either limit was
  // hit; the caller tells them apart by too_long.
  return lines_.feed(piece, [this](std::string_view line) { on_line(line); }) &&
         !progress_.too_long;
}

void AnswerReader::finish() {
  if (auto last = lines_.finish()) on_line(*last);
}

bool is_current_answer_stream(const std::string& conversation_id, std::uint64_t stream_id,
                              AnswerStreamRegistry& registry) {
  return registry.is_current(conversation_id, stream_id);
}

// ---------------------------------------------------------------- the answer

namespace {

// Validates, then stores the question(s), the empty answer and the mode. The status "active"
// is set with the registration.
Status prepare(ConversationService& service, const Json& body, const std::string& conversation_id,
               const std::string& message_id, const Json& prior_messages,
               const std::optional<Json>& user_message) {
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
  // The end state finds the answer by this id, so it must not match a message already stored.
  if (known(message_id)) return fail("duplicate message id");

  std::vector<Json> candidates;
  if (prior_messages.is_array()) {
    // Prior messages beyond the first kMaxPriorMessages are left out without an error. The user's
    // message is added after them, which keeps the stored order.
    const std::size_t n = std::min(prior_messages.size(), kMaxPriorMessages);
    for (std::size_t i = 0; i < n; ++i) candidates.push_back(prior_messages[i]);
  }
  if (user_message) candidates.push_back(*user_message);
  std::vector<Json> to_store;
  // Checking finishes before anything is stored, so one invalid message refuses the request with
  // the conversation unchanged. Messages already stored are skipped, which lets a page send
  // earlier questions again.
  for (const Json& candidate : candidates) {
    auto valid = validate_user_message(candidate);
    if (!valid) return fail(valid.error());
    if (known(json_string_or_empty(*valid, "id"))) continue;
    to_store.push_back(std::move(*valid));
  }

  // Done only after the checks, so a refused request does not stop an answer that is still
  // running.
  if (service.has_running_answer(conversation_id)) service.cancel_running_answer(conversation_id);

  for (Json& message : to_store) {
    auto extracted = extract_message_attachments(service, conversation_id, message);
    if (!extracted) return fail(extracted.error());
    message = std::move(*extracted);
    auto appended = append_message(files, conversation_id, std::move(message));
    if (!appended) return fail(appended.error());
  }
  // This placeholder follows the questions and stays "streaming" until stream_answer patches it by
  // message_id.
  auto answer = append_message(
      files, conversation_id,
      Json{{"content", ""}, {"id", message_id}, {"role", "ai"}, {"status", "streaming"}});
  if (!answer) return fail(answer.error());

  const std::string mode = cut_chars(json_string_or_empty(body, "chatMode"), 32);
  // An absent or empty chatMode keeps the current mode, and an equal one saves a write.
  if (!mode.empty() && json_string(*conversation, "mode") != mode) {
    if (auto st = set_conversation_mode(files, conversation_id, mode); !st) return st;
  }
  return {};
}

}  // namespace

Result<Json> stream_answer(ConversationService& service, const Json& body,
                           const std::string& conversation_id, const std::string& message_id,
                           const Json& prior_messages, const std::optional<Json>& user_message) {
  // Refusals here and at registration return a failed Result. Later failures come back as a
  // successful Result holding an "error" member, because a stored answer then has to be closed.
  if (auto st = prepare(service, body, conversation_id, message_id, prior_messages, user_message);
      !st) {
    return fail(st.error());
  }

  // Registration: from here on the answer always ends in one of the three states. The status
  // is set in the same hold of the registry as the entry, so an answer this one displaces
  // cannot mark the conversation "interrupted" after it was set "active" for this one.
  auto cancel = std::make_shared<CancelSignal>();
  auto partial = std::make_shared<PartialText>();
  AnswerStreamRegistry& registry = service.registry();
  // The id tells two answers of one conversation apart, so an older one that finishes late does
  // not remove the newer one's entry.
  const std::uint64_t stream_id = registry.take_stream_id();
  if (auto st = registry.insert_after(
          conversation_id, AnswerStream{message_id, cancel, partial, stream_id},
          [&] { return set_conversation_status(service.files(), conversation_id, "active"); });
      !st) {
    return fail(st.error());
  }

  AnswerProgress progress;
  EndState end = EndState::kComplete;
  std::string failure;
  const ApiClient* client = service.api().get();

  auto end_with_error = [&](std::string text) {
    end = EndState::kError;
    failure = std::move(text);
  };

  // A missing client still goes through the error state, or the placeholder would stay
  // "streaming".
  if (!client) {
    end_with_error(std::string(kNotConfiguredText));
  } else if (auto st = require_server_configured(*client); !st) {
    end_with_error(st.error());
  } else {
    HttpRequest request = json_post_request(resolve_server_url(client->config()) + "/v1/ask", body);
    if (auto auth = add_bearer_token(*client, request); !auth) {
      end_with_error(auth.error());
    } else {
      const AnswerEventContext context{conversation_id, message_id, *partial, service};
      AnswerReader reader(context, progress);
      bool line_too_long = false;
      // An error body is collected whole: bounded like every small reply.
      request.max_body_bytes = kSmallReplyBytes;
      request.may_stall = true;
      HttpOutcome outcome = client->http().send(request, cancel.get(), [&](std::string_view piece) {
        if (reader.feed(piece)) return true;
        // The reader stopped the transfer. If the whole answer was not too long, a single line
        // was.
        line_too_long = !progress.too_long;
        return false;
      });
      // Cancelling is tested first, so a stop that was asked for is not reported as a failure,
      // whatever else the outcome holds.
      if (outcome.cancelled) {
        end = EndState::kCancelled;
      } else if (outcome.error) {
        end_with_error(describe_network_error(*outcome.error));
      } else if (outcome.response.status < 200 || outcome.response.status > 299) {
        auto read = read_api_response(outcome.response);
        // The error from the reply is preferred. If the reply reads without one, the status stands
        // in for it, as in "HTTP 302".
        end_with_error(read ? "HTTP " + std::to_string(outcome.response.status) : read.error());
      } else if (progress.too_long) {
        end_with_error(std::string(kAnswerTooLongText));
      } else if (line_too_long) {
        end_with_error(std::string(kLineTooLongText));
      } else if (outcome.response.body_error) {
        end_with_error(describe_network_error(*outcome.response.body_error));
      } else {
        reader.finish();
        // The last line may lack an ending and is handled only by finish, so it can still cross
        // the limit or bring an error event.
        if (progress.too_long) {
          end_with_error(std::string(kAnswerTooLongText));
        } else if (progress.error) {
          end_with_error(*progress.error);
        }
      }
    }
  }

  // End state: patch the answer, the conversation status (only while this answer is the
  // current one, checked and written in one hold of the registry), one push, the reply.
  const std::string partial_text = partial->copy();
  ConversationFiles& files = service.files();
  Json reply;
  // Results of the store writes below are dropped, so the push and the reply go out even when a
  // write fails.
  switch (end) {
    case EndState::kComplete:
      (void)update_message(files, conversation_id, message_id,
                           Json{{"content", progress.answer},
                                {"model", progress.model},
                                {"status", "complete"},
                                {"usage", progress.usage}});
      if (is_current_answer_stream(conversation_id, stream_id, registry)) {
        (void)set_conversation_status(files, conversation_id, "complete");
      }
      service.notify("vantrelo:llmDone", Json{{"conversationId", conversation_id},
                                              {"messageId", message_id},
                                              {"model", progress.model},
                                              {"text", progress.answer},
                                              {"usage", progress.usage}});
      reply = Json{{"success", true}};
      break;
    case EndState::kError:
      (void)update_message(
          files, conversation_id, message_id,
          Json{{"content", partial_text}, {"error", failure}, {"status", "error"}});
      registry.if_current(conversation_id, stream_id,
                          [&] { (void)set_conversation_status(files, conversation_id, "active"); });
      service.notify(
          "vantrelo:llmError",
          Json{{"conversationId", conversation_id}, {"error", failure}, {"messageId", message_id}});
      reply = Json{{"error", failure}};
      break;
    case EndState::kCancelled:
      (void)update_message(files, conversation_id, message_id,
                           Json{{"content", partial_text}, {"status", "interrupted"}});
      // If a newer answer has taken the entry, the ids differ and its status is left alone. The
      // patch above still applies, since that message belongs to this answer.
      registry.if_current(conversation_id, stream_id, [&] {
        (void)set_conversation_status(files, conversation_id, "interrupted");
      });
      // A cancelled answer is pushed as done, not as an error; listeners tell it apart by
      // "interrupted".
      service.notify("vantrelo:llmDone", Json{{"conversationId", conversation_id},
                                              {"interrupted", true},
                                              {"messageId", message_id},
                                              {"text", partial_text}});
      reply = Json{{"cancelled", true}};
      break;
  }
  // Removed after the last write and push, since the checks above need the entry.
  registry.remove_if_current(conversation_id, stream_id);
  return reply;
}

}  // namespace vantrelo
