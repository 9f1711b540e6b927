#pragma once
// The ask request of the overlay: checks that the back end is set up and the conversation
// exists, builds the body posted to "/v1/ask" from the payload and the profile settings, then
// streams the answer. Failures before the stream are pushed as "vantrelo:llmError" and
// replied as {"error": text}.
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace vantrelo {

class ApiClient;
class ConfigStore;
class ConversationService;

inline constexpr std::string_view kAskNotConfiguredText =
    "Server not configured. Open Setup and enter the server URL and token.";
inline constexpr std::string_view kNoActiveConversationText =
    "No active conversation. Start a new chat first.";

// The member when it is a non-empty string, else the setting value unchanged.
Json ask_value_or_setting(const Json& payload, std::string_view member, const Json& setting);
// "### File: <name>\n<content>"
std::string format_extra_files(std::string_view name, std::string_view content);
// The file records of "extraFiles" (objects with string "name" and "content"), joined by a
// blank line; "" when the value is not an array.
std::string extra_files_text(const Json& extra_files);
// The non-empty texts joined by "\n\n---\n\n".
std::string join_extra_info(const std::string& extra_info, const std::string& additional_info,
                            const std::string& files_text);

// The 13-member body of "/v1/ask".
Json build_ask_body(const Json& payload, const ConfigStore& config);

// Pushes "vantrelo:llmError" with the given ids to the overlay and gives {"error": text}.
Json emit_ask_error(const ConversationService& service, const Json& conversation_id,
                    const Json& message_id, std::string_view text);

// The whole "vantrelo:askLLM" call; args is the call's argument array. Returns when the
// answer has ended.
Json handle_ask_request(ConversationService& service, const ApiClient& client,
                        const ConfigStore& config, const Json& args);

}  // namespace vantrelo
