#pragma once
// Standard base64 (RFC 4648 alphabet). Decoding is strict: padding required, no white space
// or stray characters; any error gives nullopt.
#include <optional>
#include <string>
#include <string_view>

namespace vantrelo {

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vantrelo
