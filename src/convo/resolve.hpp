#pragma once
// Putting attachments back in place: for the page (data links, image payloads, file and
// context texts) and for an export (each attachment's data beside its reference).
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "convo/files.hpp"
#include "util/json.hpp"

namespace vantrelo {

class ConversationService;

// One load: the conversation whose attachments are looked up, and every attachment file read
// so far (none for one that could not be read), so each file is opened at most once.
struct AttachmentLoadContext {
  std::string conversation_id;
  ConversationService* service = nullptr;
  std::map<std::string, std::optional<Json>, std::less<>> cache;
  std::size_t file_reads = 0;  // files actually opened
};

// The parsed attachment file, or none (bad id, missing, not opening, not JSON).
std::optional<Json> read_attachment_file(ConversationFiles& files, std::string_view conversation_id,
                                         std::string_view attachment_id);
// The cached result for the id (nullptr for none); reads the file on first use.
const Json* load_attachment_cached(AttachmentLoadContext& context, std::string_view attachment_id);
// The file's "data" decoded from base64 and read as UTF-8 (U+FFFD for bad sequences).
std::optional<std::string> decode_text_attachment(const Json* file);
// Stored image references turned into image items with their payloads; missing ones dropped.
Json resolve_image_attachments(const Json& references, AttachmentLoadContext& context);

// The conversation as the page shows it, or none for a malformed or unknown id. Writes nothing.
std::optional<Json> load_conversation_resolved(ConversationService& service,
                                               std::string_view conversation_id);
// The stored conversation with each attachment's "data" in its entry, or none.
std::optional<Json> export_conversation(ConversationService& service,
                                        std::string_view conversation_id);

}  // namespace vantrelo
