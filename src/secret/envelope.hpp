#pragma once
// The text form of every sealed record (token file, conversation files):
//   {"data":"<base64 of nonce|ciphertext|tag>","enc":true,"v":1}   sealed under the storage key
//   {"data":"<the text itself>","enc":false,"v":1}                  when the process has no key
// Safe to call from any thread at the same time.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vantrelo {

// The text a record gives when it was sealed under a key this process does not have.
inline constexpr std::string_view kForeignRecordError =
    "record is encrypted for another user or machine";

// Seals `text` (UTF-8) into an envelope's compact JSON text. Never fails: without a storage key
// the envelope is plain. May wait for the one-time keyring lookup.
std::string seal_envelope(std::string_view text);

// Gives the record's text back. Plain JSON that is not an envelope (no string "data") comes back
// unchanged; errors carry the parser's, decoder's or kForeignRecordError's text.
Result<std::string> open_envelope(std::string_view text);

// Opening a sealed envelope exactly as seal_envelope writes it in the bytes of the text itself,
// without copies (a record can be megabytes).
enum class InPlaceOpen {
  kOpened,        // the record's text replaced the envelope
  kNotAsWritten,  // not such an envelope: the text is left as it was
  kFailed,        // such an envelope that does not open: the text is spoilt; open_envelope on
                  // the original tells why
};
InPlaceOpen open_sealed_envelope_in_place(std::string& text);

}  // namespace vantrelo
