/*
 * Appends and patches messages by loading the whole record, editing it in memory and saving it
 * whole. Both writers hold the files lock from the read to the save, so two of them can't
 * overwrite each other's change. An error found before the save leaves the stored record as it
 * was.
 */
#include "convo/messages.hpp"

#include "convo/index.hpp"
#include "convo/records.hpp"
#include "convo/title.hpp"
#include "util/random.hpp"

namespace vantrelo {

namespace {

// A title that is missing, empty or still "New chat" may be replaced; any other stays. The last
// check also lets append_message take the content by string reference, which would throw on
// another type.
bool wants_automatic_title(const Json& conversation, const Json& message) {
  auto title = json_string(conversation, "title");
  if (title && !title->empty() && *title != kNewChatTitle) return false;
  if (json_string(message, "role") != std::optional<std::string>("user")) return false;
  const Json* file = json_member(message, "fileAttachmentId");
  if (file && !file->is_null()) return false;
  const Json* content = json_member(message, "content");
  return content && content->is_string();
}

}  // namespace

Result<Json> append_message(ConversationFiles& files, std::string_view conversation_id,
                            Json message) {
  if (!message.is_object()) message = Json::object();
  if (auto id = json_string(message, "id"); !id || id->empty()) message["id"] = new_uuid();

  std::lock_guard guard(files.lock);
  auto conversation = read_conversation_file_locked(files, conversation_id);
  if (!conversation) return fail("no such conversation");
  if (wants_automatic_title(*conversation, message)) {
    (*conversation)["title"] =
        derive_conversation_title(message["content"].get_ref<const std::string&>());
  }
  // The cast is sound because the record is a local, non-const value.
  Json* messages = const_cast<Json*>(json_array(*conversation, "messages"));
  if (!messages) return fail("corrupt record");
  messages->push_back(message);
  if (Status saved = save_conversation_locked(files, *conversation); !saved) {
    return fail(saved.error());
  }
  return message;
}

Status update_message(ConversationFiles& files, std::string_view conversation_id,
                      std::string_view message_id, const Json& patch,
                      const std::function<bool(const Json& message)>& only_if) {
  std::lock_guard guard(files.lock);
  auto conversation = read_conversation_file_locked(files, conversation_id);
  if (!conversation) return fail("no such conversation");
  Json* messages = const_cast<Json*>(json_array(*conversation, "messages"));
  if (!messages) return fail("corrupt record");
  Json* target = nullptr;
  for (Json& m : *messages) {
    const Json* id = json_member(m, "id");
    if (id && id->is_string() && id->get_ref<const std::string&>() == message_id) {
      target = &m;
      break;
    }
  }
  if (!target) return fail("no such message");
  // Asked under the same lock as the save, so the answer still holds when the patch is written.
  if (only_if && !only_if(*target)) return {};
  if (patch.is_object()) {
    // Members are replaced whole: a null is stored as null, and a nested object isn't merged with
    // the old one.
    for (auto it = patch.begin(); it != patch.end(); ++it) (*target)[it.key()] = it.value();
  }
  return save_conversation_locked(files, *conversation);
}

std::vector<std::string> collect_message_ids(const Json& messages) {
  std::vector<std::string> ids;
  if (!messages.is_array()) return ids;
  ids.reserve(messages.size());
  // A message without an id still takes a place, so ids[i] belongs to messages[i].
  for (const Json& m : messages) ids.push_back(json_string_or_empty(m, "id"));
  return ids;
}

}  // namespace vantrelo
