#pragma once
// Checks of what the pages hand to the conversation store: identifiers, image types and the
// user messages of a question.
#include <cstddef>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace vantrelo {

inline constexpr std::size_t kMaxMessageContentChars = 201'526'592;  // 12 images of 16 MiB + text
inline constexpr std::size_t kMaxImages = 12;
inline constexpr std::size_t kMaxImageBase64Bytes = 16'777'216;
inline constexpr std::size_t kImageCheckedChars = 4'096;
inline constexpr std::size_t kMaxImageNameChars = 200;
inline constexpr std::size_t kMaxContextItems = 12;
inline constexpr std::size_t kMaxContextContentChars = 400'000;
inline constexpr std::size_t kMaxContextTypeChars = 32;
inline constexpr std::size_t kMaxContextNameChars = 200;
inline constexpr std::size_t kMaxFullFileContentChars = 2'000'000;

// 1 to 128 ASCII letters, digits, "_" or "-", nothing else (a trailing line feed included).
bool is_valid_record_id(std::string_view id);
// A record id that can name a conversation file: "index" would name the index itself.
bool is_valid_conversation_id(std::string_view id);
// "type/subtype" of letters, then letters, digits, ".", "+" or "-"; any case.
bool is_valid_mime_type(std::string_view mime);

// The user message with only its known keys, checked against the limits above; the first
// failing check gives its text.
Result<Json> validate_user_message(const Json& message);
// The same, taking the text out of `message` instead of copying it (it may be 200 MB); on
// failure `message` is left as it was.
Result<Json> validate_user_message(Json&& message);

}  // namespace vantrelo
