#pragma once
// One streamed answer: store the question and an empty answer in the conversation, post the
// ask body to "/v1/ask", read the reply as "data: " lines of JSON events, push each piece of
// text to the overlay as it arrives, store the end state and give the channel's reply.
//
// Runs on the calling thread (an ipc worker) until the answer ends. While it runs the answer
// is registered in the service's AnswerStreamRegistry, which is how other actions cancel it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.hpp"
#include "convo/answer.hpp"
#include "convo/service.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace vantrelo {

inline constexpr std::string_view kAnswerFailedText = "Answer failed";
// A reply line longer than this ends the answer instead of growing without bound.
inline constexpr std::size_t kMaxAnswerLineBytes = 16u << 20;
inline constexpr std::string_view kLineTooLongText =
    "The server sent a reply line longer than 16 MiB";
// An answer whose text grows past this ends as failed with kAnswerTooLongText; the text that
// came before the chunk that crossed it is kept.
inline constexpr std::size_t kMaxAnswerTextBytes = 4u << 20;
inline constexpr std::string_view kAnswerTooLongText =
    "The answer is too long (limit 4 MB); it was cut off here";

// Splits a byte stream into lines ended by LF, CR or CRLF, also when a CRLF is split between
// two pieces. Lines are handed over without their ending.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = kMaxAnswerLineBytes) : max_line_(max_line) {}
  // Gives each complete line to on_line; false once an unfinished line exceeds the cap.
  bool feed(std::string_view piece, const std::function<void(std::string_view)>& on_line);
  // The bytes after the last line end, when there are any (the body has ended).
  std::optional<std::string> finish();

 private:
  std::size_t max_line_;
  std::string buffer_;
  bool skip_lf_ = false;  // the last piece ended in CR: a leading LF belongs to it
};

struct AnswerProgress {
  std::string answer;
  Json usage;  // null until a "done" event
  Json model;
  std::optional<std::string> error;
  bool too_long = false;  // a chunk would have taken the answer past kMaxAnswerTextBytes
};

struct AnswerEventContext {
  const std::string& conversation_id;
  const std::string& message_id;
  PartialText& partial;
  const ConversationService& service;  // pushes to the overlay
};

// One decoded line of the reply: counts only as `data: {"type": ...}`.
void handle_answer_event(const AnswerEventContext& context, std::string_view line,
                         AnswerProgress& progress);

// The reply body of one answer: pieces in, events handled line by line (each complete line
// decoded as UTF-8 with U+FFFD for bad bytes).
class AnswerReader {
 public:
  AnswerReader(const AnswerEventContext& context, AnswerProgress& progress)
      : context_(context), progress_(progress) {}
  // False once a line grows past the cap; nothing more should be fed then.
  bool feed(std::string_view piece);
  // The body has ended: a last line without its end still counts.
  void finish();

 private:
  void on_line(std::string_view bytes);
  const AnswerEventContext& context_;
  AnswerProgress& progress_;
  LineSplitter lines_;
};

// Err only when preparing fails (nothing registered yet); once registered, Ok with
// {"success": true}, {"cancelled": true} or {"error": text}.
// `server` is the back end as read once for this request; its error ends the answer as failed.
Result<Json> stream_answer(ConversationService& service, HttpClient& http,
                           const Result<ServerAccess>& server, const Json& body,
                           const std::string& conversation_id, const std::string& message_id,
                           const Json& prior_messages, const std::optional<Json>& user_message);

}  // namespace vantrelo
