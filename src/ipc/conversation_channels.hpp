#pragma once
// The conversation channels: list, get, the active conversation, create, rename, delete,
// export and the live transcript. Each handler takes the service and the payload (args[0]).
#include <cstddef>
#include <optional>
#include <string_view>

#include "util/json.hpp"

namespace vantrelo {

class ChannelTable;
class ConversationService;

inline constexpr std::size_t TRANSCRIPT_TEXT_LIMIT = 20'000;

void add_conversation_channels(ChannelTable& table);

// The active conversation as the page shows it, or none.
std::optional<Json> resolve_active_conversation(ConversationService& service);
// Whether the conversation holds a message with that id; none when it cannot be read.
std::optional<bool> has_message_id(ConversationService& service, std::string_view conversation_id,
                                   std::string_view message_id);
// At most 64 ASCII letters, digits or "-" (the empty text passes); a non-string fails.
bool check_transcript_message_id(const Json& value);

Json conversation_list_channel(ConversationService& service, const Json& payload);
Json conversation_get_channel(ConversationService& service, const Json& payload);
Json conversation_get_active_channel(ConversationService& service, const Json& payload);
Json conversation_create_channel(ConversationService& service, const Json& payload);
Json conversation_set_active_channel(ConversationService& service, const Json& payload);
Json conversation_rename_channel(ConversationService& service, const Json& payload);
Json conversation_delete_channel(ConversationService& service, const Json& payload);
Json conversation_export_channel(ConversationService& service, const Json& payload);
Json conversation_append_transcript_channel(ConversationService& service, const Json& payload);

}  // namespace vantrelo
