// The check of a question's user message: the copying and the moving form agree, and what
// passes the check passes it again unchanged; the title taken from it is short UTF-8.
#include "convo/title.hpp"
#include "convo/validation.hpp"
#include "fuzz_support.hpp"
#include "util/text.hpp"

using namespace vantrelo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<Json> message = parse_json(fuzz::as_text(data, size));
  if (!message) return 0;

  Result<Json> copied = validate_user_message(*message);
  Json movable = *message;
  Result<Json> moved = validate_user_message(std::move(movable));
  fuzz::check(copied.ok() == moved.ok(), "copy and move disagree on passing");
  if (!copied) {
    fuzz::check(copied.error() == moved.error(), "copy and move give different errors");
    fuzz::check(movable == *message, "a refused message was changed");
    return 0;
  }
  fuzz::check(*copied == *moved, "copy and move give different messages");
  Result<Json> again = validate_user_message(*copied);
  fuzz::check(again.ok() && *again == *copied, "a checked message does not check to itself");
  (void)dump_compact(*copied);

  // The conversation's title comes from the question.
  std::string title = derive_conversation_title(json_string_or_empty(*copied, "content"));
  fuzz::check(is_valid_utf8(title) && char_count(title) <= kMaxDerivedTitleChars,
              "a derived title is not short UTF-8");
  return 0;
}
