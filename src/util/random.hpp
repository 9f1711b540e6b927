#pragma once
// Cryptographic randomness from the system source, and identifiers made from it.
#include <string>

namespace vantrelo {

std::string random_bytes(std::size_t n);  // aborts only if the system source is broken
std::string new_uuid();                    // version 4, lower-case hyphenated
std::string new_uuid_hex();                // the same 32 hex digits without hyphens
std::string hex_lower(std::string_view bytes);

}  // namespace vantrelo
