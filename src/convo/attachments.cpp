/*
 * Turns a user message into the form kept in the conversation. Images, data links, context items
 * and an attached file's text are handled in that order, and each payload not already matched
 * within the message goes through store_attachment. That function hashes the payload, looks for a
 * match in the record's "attachments" list and otherwise writes a sealed file, then adds its
 * reference to the record and saves it. The conversation must therefore be stored before its
 * attachments, and callers must not hold the files lock, which is taken here and is not
 * re-entrant.
 */
#include "convo/attachments.hpp"

#include <openssl/evp.h>

#include <map>
#include <optional>

#include "convo/index.hpp"
#include "convo/service.hpp"
#include "convo/validation.hpp"
#include "util/base64.hpp"
#include "util/random.hpp"
#include "util/regex.hpp"

namespace vantrelo {

namespace {

// Group 1 is the alt text, which may be empty; group 2 runs from "data:" to the first ")".
// "![a](data:image/png;base64,QUJD)" gives "a" and "data:image/png;base64,QUJD".
const Regex& data_link_pattern() {
  static const Regex re(R"(!\[([^\]]*)\]\(\s*(data:[^)]*)\))");
  return re;
}

// The lazy match stops at the nearest closing stars: "**a** and **b**" gives "a".
const Regex& first_bold_pattern() {
  static const Regex re(R"(\*\*(.+?)\*\*)");
  return re;
}

struct DataLink {
  std::string mime_type;
  std::string payload;
};

// "data:<type>[;...],<payload>": the payload is taken as it is, whatever the header says.
DataLink parse_data_link(std::string_view link) {
  // Needs a link of at least five characters, which the pattern's literal "data:" guarantees.
  std::string_view rest = link.substr(5);  // after "data:"
  std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return {"image/png", ""};
  std::string_view header = rest.substr(0, comma);
  // "image/jpeg;base64" gives "image/jpeg"; without a ";" the whole header is the type.
  std::string_view type = header.substr(0, header.find(';'));
  DataLink out;
  out.mime_type = is_valid_mime_type(type) ? std::string(type) : "image/png";
  out.payload = std::string(rest.substr(comma + 1));
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Result<std::string> store_attachment(ConversationService& service, std::string_view conversation_id,
                                     std::string_view name, std::string_view mime_type,
                                     std::string_view kind, std::string_view payload) {
  ConversationFiles& files = service.files();
  // Taken over the base64 text, not the decoded bytes, so the same image encoded with other line
  // breaks counts as a different one.
  const std::string digest = sha256_hex(payload);

  if (auto record = load_conversation(files, conversation_id)) {
    if (const Json* refs = json_array(*record, "attachments")) {
      for (const Json& ref : *refs) {
        // Name and type are not compared: a repeat under another name gets the first one's id. The
        // same text as context and as a file is stored twice, since the kinds differ.
        if (json_string(ref, "sha256") == digest && json_string(ref, "kind") == kind) {
          return json_string_or_empty(ref, "attachmentId");
        }
      }
    }
  }

  auto dir = attachment_dir_path(files, conversation_id);
  if (!dir) return fail(dir.error());

  // The lookup above released the lock, so the record is read afresh: saving the earlier copy
  // would undo changes made in between.
  std::lock_guard guard(files.lock);
  auto record = read_conversation_file_locked(files, conversation_id);
  if (!record) return fail("no such conversation");
  // Checked before the file is written, so a refusal leaves no file without a reference.
  Json* refs = const_cast<Json*>(json_array(*record, "attachments"));
  if (!refs) return fail("corrupt record");

  std::string id = new_uuid();
  Json file{{"data", payload}, {"kind", kind}, {"mimeType", mime_type}, {"name", name}};
  // The file goes first, so a saved record never refers to an attachment that was not written.
  if (Status written = write_sealed_json(*dir / (id + ".json"), file); !written) {
    return fail(written.error());
  }
  // Decoded only to record the size: "QUJD" counts as 3 bytes. A payload that does not decode is
  // still kept, with a size of 0.
  auto decoded = base64_decode(payload);
  refs->push_back(Json{{"attachmentId", id},
                       {"bytes", decoded ? decoded->size() : 0},
                       {"kind", kind},
                       {"mimeType", mime_type},
                       {"name", name},
                       {"sha256", digest}});
  // This also renews "updatedAt" and the index entry, so adding an attachment moves the
  // conversation up in the list.
  if (Status saved = save_conversation_locked(files, *record); !saved) return fail(saved.error());
  return id;
}

Result<std::string> store_text_attachment(ConversationService& service,
                                          std::string_view conversation_id, std::string_view name,
                                          std::string_view kind, std::string_view text) {
  return store_attachment(service, conversation_id, name, "text/plain", kind, base64_encode(text));
}

// A failure part way returns an error but leaves the attachments stored so far in the
// conversation; a retry finds them by digest and reuses their ids.
Result<Json> extract_message_attachments(ConversationService& service,
                                         std::string_view conversation_id, const Json& message) {
  // 1. Images, remembering the first id stored for each payload.
  Json image_refs = Json::array();
  std::map<std::string, std::string, std::less<>> id_by_payload;
  if (const Json* images = json_array(message, "images")) {
    for (const Json& item : *images) {
      std::string payload = json_string_or_empty(item, "base64");
      auto id =
          store_attachment(service, conversation_id, json_string_or_empty(item, "name"),
                           json_string_or_empty(item, "mimeType"), kAttachmentKindImage, payload);
      if (!id) return fail(id.error());
      // The payload is moved only after store_attachment has used it; emplace keeps the first id
      // when a payload repeats.
      id_by_payload.emplace(std::move(payload), *id);
      image_refs.push_back(Json{{"attachmentId", *id},
                                {"mimeType", json_member_or_null(item, "mimeType")},
                                {"name", json_member_or_null(item, "name")}});
    }
  }

  // 2. Data links in the text become attachment links.
  const std::string original = json_string_or_empty(message, "content");
  // The callback can only return replacement text, so a failure is carried out through this
  // variable and checked once the replacing is done.
  std::optional<std::string> link_failure;
  std::string content =
      data_link_pattern().replace_all(original, [&](const RegexMatch& m) -> std::string {
        std::string alt(m.group(original, 1));
        DataLink link = parse_data_link(m.group(original, 2));
        std::string id;
        // A link to an image already sent in "images" reuses its id without another read of the
        // record. Links stored below are not added to the map; a repeated one is matched by digest
        // in store_attachment.
        if (auto known = id_by_payload.find(link.payload); known != id_by_payload.end()) {
          id = known->second;
        } else {
          auto stored = store_attachment(service, conversation_id, alt, link.mime_type,
                                         kAttachmentKindImage, link.payload);
          if (!stored) {
            link_failure = stored.error();
            return {};
          }
          id = *stored;
        }
        return "![" + alt + "](attachment:" + id + ")";
      });
  if (link_failure) return fail(*link_failure);

  // 3. The stored message.
  Json stored{{"content", std::move(content)},
              {"id", json_member_or_null(message, "id")},
              {"isMarkdown", json_member_or_null(message, "isMarkdown")},
              {"role", "user"}};
  // Without images the member is left out rather than stored as an empty list.
  if (!image_refs.empty()) stored["images"] = std::move(image_refs);

  // 4. Context items.
  if (const Json* context = json_array(message, "context"); context && !context->empty()) {
    Json refs = Json::array();
    for (const Json& item : *context) {
      auto id =
          store_text_attachment(service, conversation_id, json_string_or_empty(item, "name"),
                                kAttachmentKindContext, json_string_or_empty(item, "content"));
      if (!id) return fail(id.error());
      refs.push_back(Json{{"attachmentId", *id},
                          {"name", json_member_or_null(item, "name")},
                          {"type", json_member_or_null(item, "type")}});
    }
    stored["context"] = std::move(refs);
  }

  // 5. The attached file's text, named by the first bold text of the question.
  if (auto file_text = json_string(message, "fullFileContent")) {
    std::string name = "file";
    // Searched in the text as sent, so the match and its groups refer to the same string. "Explain
    // **main.cpp**" names the attachment "main.cpp"; with no bold text it stays "file".
    if (auto m = first_bold_pattern().find(original)) name = std::string(m->group(original, 1));
    auto id =
        store_text_attachment(service, conversation_id, name, kAttachmentKindFile, *file_text);
    if (!id) return fail(id.error());
    stored["fileAttachmentId"] = *id;
  }
  // Built from scratch, so members of the sent message that are not copied above are not stored.
  return stored;
}

}  // namespace vantrelo
