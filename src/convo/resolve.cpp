/*
 * Fills loaded conversation records with the attachment data they refer to.
 * load_conversation_resolved walks the messages and sends each lookup through one
 * AttachmentLoadContext, whose cache lives for that call; export_conversation reads the files
 * directly and leaves their data in base64. An attachment that can't be read doesn't stop either
 * walk: depending on where it is referenced, it turns into a placeholder, a null, an empty text, a
 * dropped item or an absent member.
 */
#include "convo/resolve.hpp"

#include "convo/service.hpp"
#include "convo/validation.hpp"
#include "util/base64.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace vantrelo {

namespace {

// Group 1 is the alt text, which may be empty but can't hold "]"; group 2 is the attachment id.
// Being static, the pattern is compiled once, on first use.
const Regex& attachment_link_pattern() {
  static const Regex re(R"(!\[([^\]]*)\]\(attachment:([A-Za-z0-9_-]{1,128})\))");
  return re;
}

// A null obj gives null, so a failed load can be passed straight in. The result points into obj
// and is good only until that member is changed or removed.
const std::string* string_member(const Json* obj, std::string_view key) {
  if (!obj) return nullptr;
  const Json* v = json_member(*obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// For an id a1 whose file has data "QUJD" and no mimeType, "![x](attachment:a1)" becomes
// "![x](data:image/png;base64,QUJD)". Without usable data it becomes "[image unavailable: x]", so
// the reader still sees the alt text.
std::string resolve_content(const std::string& content, AttachmentLoadContext& context) {
  return attachment_link_pattern().replace_all(content, [&](const RegexMatch& m) {
    std::string alt(m.group(content, 1));
    const Json* file = load_attachment_cached(context, m.group(content, 2));
    const std::string* data = string_member(file, "data");
    if (!data) return "[image unavailable: " + alt + "]";
    const std::string* mime = string_member(file, "mimeType");
    return "![" + alt + "](data:" + (mime ? *mime : std::string("image/png")) + ";base64," + *data +
           ")";
  });
}

}  // namespace

std::optional<Json> read_attachment_file(ConversationFiles& files, std::string_view conversation_id,
                                         std::string_view attachment_id) {
  // The id becomes part of a file name below, so it is checked before a path is built from it.
  if (!is_valid_record_id(attachment_id)) return std::nullopt;
  auto dir = attachment_dir_path(files, conversation_id);
  if (!dir) return std::nullopt;
  // No lock: attachment files are written once, atomically, and never changed.
  return read_sealed_json(*dir / (std::string(attachment_id) + ".json"));
}

const Json* load_attachment_cached(AttachmentLoadContext& context, std::string_view attachment_id) {
  auto it = context.cache.find(attachment_id);
  // A failed read is stored as an empty optional, so a missing file referenced ten times is tried
  // once.
  if (it == context.cache.end()) {
    ++context.file_reads;
    it = context.cache
             .emplace(std::string(attachment_id),
                      read_attachment_file(context.service->files(), context.conversation_id,
                                           attachment_id))
             .first;
  }
  // Map entries don't move when others are added, so this pointer stays good as long as the
  // context's cache does.
  return it->second ? &*it->second : nullptr;
}

std::optional<std::string> decode_text_attachment(const Json* file) {
  const std::string* data = string_member(file, "data");
  if (!data) return std::nullopt;
  auto bytes = base64_decode(*data);
  if (!bytes) return std::nullopt;
  return repair_utf8(*bytes);
}

Json resolve_image_attachments(const Json& references, AttachmentLoadContext& context) {
  Json resolved = Json::array();
  if (!references.is_array()) return resolved;
  for (const Json& ref : references) {
    const Json* file = load_attachment_cached(context, json_string_or_empty(ref, "attachmentId"));
    const std::string* data = string_member(file, "data");
    // Dropping the item means the result can be shorter than the references, so positions in the
    // two need not match.
    if (!data) continue;
    const std::string* ref_mime = string_member(&ref, "mimeType");
    const std::string* file_mime = string_member(file, "mimeType");
    resolved.push_back(Json{{"attachmentId", json_member_or_null(ref, "attachmentId")},
                            {"base64", *data},
                            {"mimeType", ref_mime    ? *ref_mime
                                         : file_mime ? *file_mime
                                                     : std::string("image/png")},
                            {"name", json_member_or_null(ref, "name")}});
  }
  return resolved;
}

std::optional<Json> load_conversation_resolved(ConversationService& service,
                                               std::string_view conversation_id) {
  auto record = service.get_conversation(conversation_id);
  if (!record) return std::nullopt;
  AttachmentLoadContext context{json_string_or_empty(*record, "id"), &service, {}, 0};

  Json& messages = (*record)["messages"];  // a record without messages gains null
  if (!messages.is_array() || messages.empty()) return record;
  for (Json& message : messages) {
    if (!message.is_object()) continue;
    // The plain search spares messages without a link the regex pass.
    if (const std::string* content = string_member(&message, "content");
        content && content->find("attachment:") != std::string::npos) {
      // The new text is complete before the assignment replaces the string that content points to.
      message["content"] = resolve_content(*content, context);
    }
    if (const Json* images = json_array(message, "images")) {
      message["images"] = resolve_image_attachments(*images, context);
    }
    if (const std::string* file_id = string_member(&message, "fileAttachmentId")) {
      if (auto text = decode_text_attachment(load_attachment_cached(context, *file_id))) {
        // Set only when the text decodes; otherwise the message is left without this change.
        message["fullFileContent"] = std::move(*text);
      }
    }
    if (const Json* items = json_array(message, "context")) {
      Json resolved = Json::array();
      for (const Json& item : *items) {
        auto text = decode_text_attachment(
            load_attachment_cached(context, json_string_or_empty(item, "attachmentId")));
        // Unlike an image, an item that can't be decoded stays, with empty content. Only these
        // three members are carried over, so the attachmentId is gone from the resolved item.
        resolved.push_back(Json{{"content", text ? std::move(*text) : std::string()},
                                {"name", json_member_or_null(item, "name")},
                                {"type", json_member_or_null(item, "type")}});
      }
      message["context"] = std::move(resolved);
    }
  }
  return record;
}

std::optional<Json> export_conversation(ConversationService& service,
                                        std::string_view conversation_id) {
  if (!is_valid_record_id(conversation_id)) return std::nullopt;
  auto record = service.get_conversation(conversation_id);
  if (!record) return std::nullopt;
  Json& refs = (*record)["attachments"];  // a record without attachments gains null
  if (!refs.is_array()) return record;
  for (Json& ref : refs) {
    if (!ref.is_object()) continue;
    auto file = read_attachment_file(service.files(), conversation_id,
                                     json_string_or_empty(ref, "attachmentId"));
    // A null tells the reader of the export that the file or its data was missing, while the
    // reference itself is kept.
    ref["data"] = file ? json_member_or_null(*file, "data") : Json(nullptr);
  }
  return record;
}

}  // namespace vantrelo
