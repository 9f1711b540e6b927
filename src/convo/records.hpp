#pragma once
// Shapes and fixed values of the records kept in the conversation store.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace vantrelo {

inline constexpr std::string_view kNewChatTitle = "New chat";
inline constexpr std::string_view kUntitledTitle = "Untitled";
inline constexpr std::string_view kDefaultMode = "general";
inline constexpr std::size_t kMaxModeChars = 32;
inline constexpr std::size_t kMaxTitleChars = 200;

// The seven chat modes, in order.
inline constexpr std::array<std::string_view, 7> CHAT_MODES = {
    "general", "meeting", "interview", "coding", "translate", "system", "verbatim"};

// The mode itself when it is exactly one of CHAT_MODES, else "general".
std::string normalize_chat_mode(const Json& value);

// The mode as stored: its first 32 characters as given, "general" when that is empty.
std::string stored_mode(std::string_view mode);

// A fresh conversation record: no messages, no attachments, titled "New chat".
Json new_conversation_record(std::string id, std::string mode, const std::string& now);

}  // namespace vantrelo
