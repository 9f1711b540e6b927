#pragma once
// The automatic title a conversation takes from its first question.
#include <string>
#include <string_view>

namespace vantrelo {

inline constexpr std::size_t kMaxDerivedTitleChars = 60;

// The first non-empty line without markdown emphasis, heading or quote marks, white space
// collapsed, at most 60 characters; "Image: {alt}" or "New chat" when there is no text.
std::string derive_conversation_title(std::string_view text);
// Without the leading run of white space, "#" and ">".
std::string strip_title_lead(std::string_view text);
std::string remove_backticks(std::string_view text);

}  // namespace vantrelo
