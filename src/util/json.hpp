#pragma once
// Reading JSON members by type: a member of another type reads as missing, only JSON true is
// true, integers and floats stay apart, and nothing is converted from strings.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantrelo {

using Json = nlohmann::json;

// The member `key` of `obj`, or nullptr when obj is not an object or has no such member.
const Json* json_member(const Json& obj, std::string_view key);
// A copy of the member, or JSON null when it is missing.
Json json_member_or_null(const Json& obj, std::string_view key);

std::optional<std::string> json_string(const Json& obj, std::string_view key);
// The string member, or "" when missing or not a string.
std::string json_string_or_empty(const Json& obj, std::string_view key);
// True only when the member is the JSON value true.
bool json_true(const Json& obj, std::string_view key);
std::optional<bool> json_bool(const Json& obj, std::string_view key);
// Only JSON integers (signed or unsigned that fit); a float such as 10.0 reads as missing.
std::optional<std::int64_t> json_int(const Json& obj, std::string_view key);
// Any JSON number, as a double.
std::optional<double> json_number(const Json& obj, std::string_view key);
const Json* json_object(const Json& obj, std::string_view key);
const Json* json_array(const Json& obj, std::string_view key);

// The same reads on a value itself.
std::optional<std::string> as_string(const Json& v);
std::optional<std::int64_t> as_int(const Json& v);

// Serialisation that never throws: invalid UTF-8 in strings becomes U+FFFD.
std::string dump_compact(const Json& v);
std::string dump_pretty(const Json& v);  // two-space indent
// Deepest nesting of arrays and objects accepted in JSON that comes from outside (back-end
// replies, page calls, speech messages). Copying, comparing and writing a value recurse once per
// level, so a deeper value would overflow the stack.
inline constexpr std::size_t kMaxJsonDepth = 256;
// Our own stored files hold such values a few levels down (a setting in the settings object, a
// message's usage in its conversation), so they may nest a little deeper.
inline constexpr std::size_t kMaxStoredJsonDepth = kMaxJsonDepth + 16;

// Parse without throwing; nullopt on any syntax error (a NUL byte anywhere included) and for text
// that nests arrays and objects deeper than max_depth. With `error`, the reason is written there.
std::optional<Json> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth,
                               std::string* error = nullptr);
// A reply of the back end: as parse_json, but read as a browser reads it. Bytes that are not
// UTF-8 become U+FFFD, and so does an escaped UTF-16 surrogate that is not half of a pair
// ("\ud800"), instead of making the whole reply unreadable.
std::optional<Json> parse_reply_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth,
                                     std::string* error = nullptr);
// The text with every escaped surrogate inside a string that is not half of a pair written as
// "\ufffd"; nullopt when there is none.
std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text);
// Whether the text opens more than max_depth arrays and objects inside one another (strings are
// skipped; the text need not be valid JSON). Linear, no recursion.
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth = kMaxJsonDepth);
// The reason parse_json gives for such text.
std::string json_too_deep_text(std::size_t max_depth);

}  // namespace vantrelo
