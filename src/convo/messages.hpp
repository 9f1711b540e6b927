#pragma once
// Messages of a stored conversation: appended whole, or patched in place.
#include <string>
#include <string_view>
#include <vector>

#include "convo/files.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace vantrelo {

// Stores a copy of `message` at the end of the conversation (a new id when it has no
// non-empty string id; the title from the first user question) and gives it back as stored.
Result<Json> append_message(ConversationFiles& files, std::string_view conversation_id,
                            Json message);
// Sets each member of `patch` on the first message carrying `message_id`.
Status update_message(ConversationFiles& files, std::string_view conversation_id,
                      std::string_view message_id, const Json& patch);
// Each message's string "id", or "" where it has none.
std::vector<std::string> collect_message_ids(const Json& messages);

}  // namespace vantrelo
