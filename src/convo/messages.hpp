#pragma once
// Messages of a stored conversation: appended whole, or patched in place.
#include <functional>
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
// Sets each member of `patch` on the first message carrying `message_id`. With `only_if`, only
// when it holds for that message as stored (else nothing is written, and that is no failure).
Status update_message(ConversationFiles& files, std::string_view conversation_id,
                      std::string_view message_id, const Json& patch,
                      const std::function<bool(const Json& message)>& only_if = {});
// Each message's string "id", or "" where it has none.
std::vector<std::string> collect_message_ids(const Json& messages);

}  // namespace vantrelo
