// The nine "vantrelo:conversation:" channels: thin wrappers over the conversation service,
// the message operations and attachment resolving.
#include "ipc/conversation_channels.hpp"

#include <string>

#include "app/app_state.hpp"
#include "convo/messages.hpp"
#include "convo/resolve.hpp"
#include "convo/service.hpp"
#include "ipc/channel_table.hpp"
#include "ipc/replies.hpp"
#include "util/text.hpp"

namespace vantrelo {

namespace {

constexpr std::string_view kNotFound = "Not found";

std::string payload_text(const Json& payload, std::string_view key) {
  return json_string_or_empty(payload, key);
}

Json success_with(std::string_view key, Json value) {
  return Json{{std::string(key), std::move(value)}, {"success", true}};
}

// A page can only ever see channels of a running program; without the state there is
// nothing to find.
ChannelHandler with_service(Json (*handler)(ConversationService&, const Json&)) {
  // Both pointers are tested before the dereference, so the wrapped handlers can take the service
  // by reference. They get the payload alone, not the caller or the remaining arguments.
  return [handler](CallContext& call) -> Json {
    if (!call.app || !call.app->conversation_service) return fail_reply(kNotFound);
    return handler(*call.app->conversation_service, call.payload);
  };
}

}  // namespace

// None has two causes here: no conversation is active, or the active id no longer loads. Callers
// cannot tell them apart.
std::optional<Json> resolve_active_conversation(ConversationService& service) {
  auto id = service.get_active_conversation_id();
  if (!id) return std::nullopt;
  return load_conversation_resolved(service, *id);
}

// The answer has three states: none when the conversation is missing or its "messages" is not an
// array, false only after a readable list was searched to its end. Callers must compare with true,
// because testing the optional alone would also accept false.
std::optional<bool> has_message_id(ConversationService& service, std::string_view conversation_id,
                                   std::string_view message_id) {
  auto record = service.get_conversation(conversation_id);
  if (!record) return std::nullopt;
  const Json* messages = json_array(*record, "messages");
  if (!messages) return std::nullopt;
  for (const Json& m : *messages) {
    if (json_string(m, "id") == message_id) return true;
  }
  return false;
}

bool check_transcript_message_id(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& id = value.get_ref<const std::string&>();
  // Counts bytes, which equals characters for an id that passes, as the loop accepts ASCII only.
  // An empty id skips the loop and passes; the transcript channel then treats it as no id given.
  if (id.size() > 64) return false;
  for (char c : id) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Json conversation_list_channel(ConversationService& service, const Json& payload) {
  std::optional<std::uint64_t> limit;
  // A limit that is negative, fractional or not a number leaves `limit` empty instead of failing
  // the call: 25 is used, while -1 and 2.5 count as not given. The second branch is for whole
  // numbers held as signed, and its sign test must come before the cast, which would turn -1 into
  // a huge limit.
  if (const Json* given = json_member(payload, "limit")) {
    if (given->is_number_unsigned()) {
      limit = given->get<std::uint64_t>();
    } else if (given->is_number_integer() && given->get<std::int64_t>() >= 0) {
      limit = static_cast<std::uint64_t>(given->get<std::int64_t>());
    }
  }
  auto page = service.list_conversations_page(limit, payload_text(payload, "cursor"));
  if (!page) return fail_reply(page.error());
  return spread_success_reply(std::move(*page));
}

Json conversation_get_channel(ConversationService& service, const Json& payload) {
  auto conversation = load_conversation_resolved(service, payload_text(payload, "id"));
  if (!conversation) return fail_reply(kNotFound);
  return success_with("conversation", std::move(*conversation));
}

Json conversation_get_active_channel(ConversationService& service, const Json&) {
  auto conversation = resolve_active_conversation(service);
  // Having no active conversation is a normal state, so it gives success with null, where the get
  // channel replies with a failure.
  return success_with("conversation", conversation ? std::move(*conversation) : Json(nullptr));
}

Json conversation_create_channel(ConversationService& service, const Json& payload) {
  // Pruning comes first so that it cannot reach the conversation created below, which has not been
  // written to yet.
  service.prune_empty_conversations();
  const Json* mode = json_member(payload, "mode");
  auto created = service.create_conversation(normalize_chat_mode(mode ? *mode : Json(nullptr)));
  if (!created) return fail_reply(created.error());
  // The reply is loaded again by the new id so that the page gets the same resolved form as from
  // the get channel. If that load fails, the conversation has still been created, hence success
  // with null rather than a failure.
  auto conversation = load_conversation_resolved(service, json_string_or_empty(*created, "id"));
  return success_with("conversation", conversation ? std::move(*conversation) : Json(nullptr));
}

Json conversation_set_active_channel(ConversationService& service, const Json& payload) {
  // Passed on as an optional, unlike the other channels' payload_text, so the service can tell a
  // missing id from an empty one. The reply carries the id the service returns, not the one sent.
  auto id = json_string(payload, "id");
  auto active = service.set_active_conversation(id);
  if (!active) return fail_reply(kNotFound);
  return success_with("activeId", *active);
}

Json conversation_rename_channel(ConversationService& service, const Json& payload) {
  auto renamed =
      service.rename_conversation(payload_text(payload, "id"), payload_text(payload, "title"));
  if (!renamed) return fail_reply(kNotFound);
  // Read from the record the service returns rather than from the payload, so the page shows the
  // title the service settled on.
  const Json* title = json_member(*renamed, "title");
  return success_with("title", title ? *title : Json(nullptr));
}

Json conversation_delete_channel(ConversationService& service, const Json& payload) {
  if (!service.delete_conversation(payload_text(payload, "id"))) {
    return fail_reply(kNotFound);
  }
  return Json{{"success", true}};
}

Json conversation_export_channel(ConversationService& service, const Json& payload) {
  auto conversation = export_conversation(service, payload_text(payload, "id"));
  if (!conversation) return fail_reply(kNotFound);
  return success_with("conversation", std::move(*conversation));
}

// Adds a transcript line, or updates it when "messageId" already names a message of the
// conversation, so repeated calls with one id keep one message. Blank content and an unknown
// conversation are both refused before anything is written.
Json conversation_append_transcript_channel(ConversationService& service, const Json& payload) {
  const std::string conversation_id = payload_text(payload, "id");
  // Cut before the blank test, so content is judged by the part that would be stored.
  const std::string content = cut_chars(payload_text(payload, "content"), TRANSCRIPT_TEXT_LIMIT);
  if (is_blank(content)) return fail_reply(kNotFound);
  if (!service.get_conversation(conversation_id)) return fail_reply(kNotFound);

  const Json* given_id = json_member(payload, "messageId");
  // An unusable id is dropped, not refused: "line_7" fails on the underscore and becomes the empty
  // text, which sends the call down the append path.
  const std::string message_id =
      given_id && check_transcript_message_id(*given_id) ? given_id->get<std::string>() : "";
  auto raw = json_string(payload, "raw");
  const std::string cut_raw = raw ? cut_chars(*raw, TRANSCRIPT_TEXT_LIMIT) : std::string();
  // Fills a default for each field the page left out: a missing "at" gives 0, a missing "raw" the
  // empty text, and a "who" other than "you" becomes "them".
  Json message{{"content", content},
               {"id", message_id},
               {"raw", cut_raw},
               {"role", "transcript"},
               {"timestamp", json_int(payload, "at").value_or(0)},
               {"who", json_string(payload, "who") == "you" ? "you" : "them"}};

  // Comparing with true sends both false and none to the append below. The empty id is ruled out
  // first, so a line without an id is never matched against stored messages.
  if (!message_id.empty() && has_message_id(service, conversation_id, message_id) == true) {
    Json patch{{"content", content}};
    // Patched only when the page sent it; otherwise the empty default in `cut_raw` would be
    // written as if it were the new raw text.
    if (raw) patch["raw"] = cut_raw;
    if (Status updated = update_message(service.files(), conversation_id, message_id, patch);
        !updated) {
      return fail_reply(updated.error());
    }
    return success_with("message", std::move(message));
  }
  // This branch replies with the message as append_message returns it, while the update branch
  // replies with the one built from this call.
  auto stored = append_message(service.files(), conversation_id, std::move(message));
  if (!stored) return fail_reply(stored.error());
  return success_with("message", std::move(*stored));
}

void add_conversation_channels(ChannelTable& table) {
  // Plain table.add leaves the at-once form empty, so these calls run in the pool, where waiting
  // for the conversation files does not hold up the GUI thread.
  table.add("vantrelo:conversation:list", with_service(conversation_list_channel));
  table.add("vantrelo:conversation:get", with_service(conversation_get_channel));
  table.add("vantrelo:conversation:getActive", with_service(conversation_get_active_channel));
  table.add("vantrelo:conversation:create", with_service(conversation_create_channel));
  table.add("vantrelo:conversation:setActive", with_service(conversation_set_active_channel));
  table.add("vantrelo:conversation:rename", with_service(conversation_rename_channel));
  table.add("vantrelo:conversation:delete", with_service(conversation_delete_channel));
  table.add("vantrelo:conversation:export", with_service(conversation_export_channel));
  table.add("vantrelo:conversation:appendTranscript",
            with_service(conversation_append_transcript_channel));
}

}  // namespace vantrelo
