#pragma once
// Standard base64 (RFC 4648 alphabet). Decoding is strict: padding required, no white space
// or stray characters; any error gives nullopt.
#include <optional>
#include <string>
#include <string_view>

namespace vantrelo {

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
// The bytes `text` decodes to: written to `out`, which has room for them and may be text's own
// first byte or any earlier one (each group is read before its bytes are written). Their number,
// or nullopt when the text is not base64 (what was written by then is left there).
std::optional<std::size_t> base64_decode_to(std::string_view text, char* out);

}  // namespace vantrelo
