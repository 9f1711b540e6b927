/*
 * Runs one answer from the stored question to its stored end, turning the HTTP body into pushed
 * text on the way. Body pieces go from the HTTP callback through AnswerReader and LineSplitter to
 * handle_answer_event, which gathers text, usage, model and error in one AnswerProgress and copies
 * the text into the shared partial. stream_answer must begin the answer before sending, stop the
 * partial store before finishing, and call the reader's finish only after a body that ended
 * normally.
 */
#include "ask/answer_stream.hpp"

#include "util/text.hpp"

namespace vantrelo {

namespace {

constexpr std::string_view kDataPrefix = "data: ";

}  // namespace

// ---------------------------------------------------------------- lines

bool LineSplitter::feed(std::string_view piece,
                        const std::function<void(std::string_view)>& on_line) {
  std::size_t at = 0;
  // A CRLF may be split over two pieces: "x\r" gives the line "x" and sets the flag, then "\ny"
  // starts reading at 'y'. Without the flag that LF would count as an extra empty line. An empty
  // piece leaves the flag set.
  if (skip_lf_ && !piece.empty()) {
    if (piece[0] == '\n') at = 1;
    skip_lf_ = false;
  }
  while (at < piece.size()) {
    const std::size_t end = piece.find_first_of("\r\n", at);
    if (end == std::string_view::npos) {
      // Only a tail with no line end yet is measured, together with what is already held: with a
      // cap of 10, 6 held bytes and 5 more give 11 and stop the feed, with the tail not stored.
      if (buffer_.size() + (piece.size() - at) > max_line_) return false;
      buffer_.append(piece.substr(at));
      return true;
    }
    if (buffer_.empty()) {
      // The view points into the caller's piece, or below into buffer_, so it is good only during
      // the callback.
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
  if (rest == "[DONE]") return;
  const auto event = parse_reply_json(rest);
  if (!event || !event->is_object()) return;
  const auto type = json_string(*event, "type");
  if (!type) return;
  if (*type == "chunk") {
    std::string text = json_string_or_empty(*event, "text");
    // Once one chunk is refused, later ones are too, even if they would fit, so the kept text has
    // no gap. A chunk is taken whole or not at all: at 4194300 bytes, 10 more would pass 4194304
    // and all 10 are dropped.
    if (progress.too_long || progress.answer.size() + text.size() > kMaxAnswerTextBytes) {
      progress.too_long = true;
      return;
    }
    // Both appends must come before the push, which moves the text away.
    progress.answer.append(text);
    context.partial.append(text);
    context.service.notify("vantrelo:llmChunk", Json{{"conversationId", context.conversation_id},
                                                     {"messageId", context.message_id},
                                                     {"text", std::move(text)}});
  } else if (*type == "done") {
    const Json* usage = json_member(*event, "usage");
    const Json* model = json_member(*event, "model");
    progress.usage = usage ? *usage : Json(nullptr);
    progress.model = model ? *model : Json(nullptr);
  } else if (*type == "error") {
    progress.error = json_string(*event, "error").value_or(std::string(kAnswerFailedText));
  }
}

void AnswerReader::on_line(std::string_view bytes) {
  // Repair waits for the whole line because a multi-byte character can be split between two
  // pieces; repairing each piece would damage it.
  handle_answer_event(context_, repair_utf8(bytes), progress_);
}

bool AnswerReader::feed(std::string_view piece) {
  // The splitter still hands over the rest of the piece after the answer has grown too long; the
  // stop takes effect when it returns.
  return lines_.feed(piece, [this](std::string_view line) { on_line(line); }) &&
         !progress_.too_long;
}

void AnswerReader::finish() {
  if (auto last = lines_.finish()) on_line(*last);
}

// ---------------------------------------------------------------- the answer

Result<Json> stream_answer(ConversationService& service, HttpClient& http,
                           const Result<ServerAccess>& server, const Json& body,
                           const std::string& conversation_id, const std::string& message_id,
                           const Json& prior_messages, const std::optional<Json>& user_message) {
  auto begun =
      begin_answer(service, AnswerQuestion{conversation_id, message_id, prior_messages,
                                           user_message, json_string_or_empty(body, "chatMode")});
  // Past this point the answer is begun, so failures no longer return early: they set end and
  // failure and go on to the switch, which calls finish_answer.
  if (!begun) return fail(begun.error());
  const BegunAnswer& answer = *begun;

  AnswerProgress progress;
  AnswerEnd end = AnswerEnd::kComplete;
  std::string failure;

  auto end_with_error = [&](std::string text) {
    end = AnswerEnd::kError;
    failure = std::move(text);
  };

  if (!server) {
    end_with_error(server.error());
  } else {
    HttpRequest request = json_post_request(server->base_url + "/v1/ask", body);
    if (auto auth = add_bearer_token(*server, request); !auth) {
      end_with_error(auth.error());
    } else {
      const AnswerEventContext context{conversation_id, message_id, *answer.partial, service};
      AnswerReader reader(context, progress);
      PartialAnswerStore partial_store(service, answer);
      // Answer length at the last offer. A piece that completes no chunk, such as half a line,
      // leaves the length unchanged and offers nothing.
      std::size_t offered = 0;
      bool line_too_long = false;
      // An error body is collected whole: bounded like every small reply.
      request.max_body_bytes = kSmallReplyBytes;
      request.may_stall = true;
      HttpOutcome outcome = http.send(request, answer.cancel.get(), [&](std::string_view piece) {
        if (reader.feed(piece)) {
          if (progress.answer.size() != offered) {
            offered = progress.answer.size();
            partial_store.offer();
          }
          return true;
        }
        // The reader refuses a piece for one of two reasons, so if the answer is not too long, a
        // line was.
        line_too_long = !progress.too_long;
        return false;
      });
      // No store of the text may come after the end's.
      partial_store.stop();
      // The order decides which cause is reported. Returning false from the callback also produces
      // a body_error, so both length limits must be tested before it, or they would be reported as
      // network errors.
      if (outcome.cancelled) {
        end = AnswerEnd::kCancelled;
      } else if (outcome.error) {
        end_with_error(describe_network_error(*outcome.error));
      } else if (outcome.response.status < 200 || outcome.response.status > 299) {
        auto read = read_api_response(outcome.response);
        // If the reply reader finds no error despite the status, the bare status is the text, for
        // example "HTTP 503".
        end_with_error(read ? "HTTP " + std::to_string(outcome.response.status) : read.error());
      } else if (progress.too_long) {
        end_with_error(std::string(kAnswerTooLongText));
      } else if (line_too_long) {
        end_with_error(std::string(kLineTooLongText));
      } else if (outcome.response.body_error) {
        end_with_error(describe_network_error(*outcome.response.body_error));
      } else {
        // The last line may lack its line end and still hold a chunk or an error event, so the
        // length limit is tested again and the error is read only now.
        reader.finish();
        if (progress.too_long) {
          end_with_error(std::string(kAnswerTooLongText));
        } else if (progress.error) {
          end_with_error(*progress.error);
        }
      }
    }
  }

  // The end: the answer's stored state, one push, the reply.
  const std::string partial_text = answer.partial->copy();
  Json reply;
  switch (end) {
    case AnswerEnd::kComplete:
      finish_answer(service, answer,
                    {end,
                     Json{{"content", progress.answer},
                          {"model", progress.model},
                          {"status", "complete"},
                          {"usage", progress.usage}},
                     "vantrelo:llmDone",
                     Json{{"conversationId", conversation_id},
                          {"messageId", message_id},
                          {"model", progress.model},
                          {"text", progress.answer},
                          {"usage", progress.usage}}});
      reply = Json{{"success", true}};
      break;
    case AnswerEnd::kError:
      // The text received so far is stored with the error, so a failure midway keeps what the user
      // has already seen.
      finish_answer(service, answer,
                    {end, Json{{"content", partial_text}, {"error", failure}, {"status", "error"}},
                     "vantrelo:llmError",
                     Json{{"conversationId", conversation_id},
                          {"error", failure},
                          {"messageId", message_id}}});
      reply = Json{{"error", failure}};
      break;
    case AnswerEnd::kCancelled:
      // Cancelling is pushed under the same event name as a normal end; the "interrupted" member
      // tells them apart.
      finish_answer(
          service, answer,
          {end, Json{{"content", partial_text}, {"status", "interrupted"}}, "vantrelo:llmDone",
           Json{{"conversationId", conversation_id},
                {"interrupted", true},
                {"messageId", message_id},
                {"text", partial_text}}});
      reply = Json{{"cancelled", true}};
      break;
  }
  return reply;
}

}  // namespace vantrelo
