#pragma once
// Attachments: the bulky parts of a question (images, data links in the text, context items,
// an attached file's text), each stored once per conversation in a sealed file of its own and
// referenced from the stored message.
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace vantrelo {

class ConversationService;

inline constexpr std::string_view kAttachmentKindImage = "image";
inline constexpr std::string_view kAttachmentKindContext = "context";
inline constexpr std::string_view kAttachmentKindFile = "file";

// SHA-256 of the bytes, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Stores `payload` (base64 text) as an attachment of the conversation and gives its id; the
// same payload of the same kind already stored there gives the existing id.
Result<std::string> store_attachment(ConversationService& service, std::string_view conversation_id,
                                     std::string_view name, std::string_view mime_type,
                                     std::string_view kind, std::string_view payload);
// A text stored as "text/plain", its payload the base64 of the text.
Result<std::string> store_text_attachment(ConversationService& service,
                                          std::string_view conversation_id, std::string_view name,
                                          std::string_view kind, std::string_view text);
// The validated user message as it is to be stored: payloads moved to attachments, references
// and attachment links in their place.
Result<Json> extract_message_attachments(ConversationService& service,
                                         std::string_view conversation_id, const Json& message);

}  // namespace vantrelo
