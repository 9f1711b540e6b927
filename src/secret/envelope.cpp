#include "secret/envelope.hpp"

#include <mutex>

#include <openssl/crypto.h>

#include "secret/storage_key.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vantrelo {

namespace {

// A sealed envelope's compact JSON around its base64 (keys in byte order).
constexpr std::string_view kSealedHead = R"({"data":")";
constexpr std::string_view kSealedTail = R"(","enc":true,"v":1})";

void warn_plain_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    log_line("[secret] no storage key from the keyring: records are written unencrypted");
  });
}

// The sealed plain text of the envelope's base64, or the error opening it gives.
Result<std::string> open_sealed_data(std::string_view sealed) {
  std::optional<std::string> plain = open_with_storage_key(sealed);
  if (!plain) return fail(std::string(kForeignRecordError));
  if (!is_valid_utf8(*plain)) {
    OPENSSL_cleanse(plain->data(), plain->size());
    return fail("the record's text is not valid UTF-8");
  }
  return std::move(*plain);
}

// The base64 text of an envelope exactly as seal_envelope writes a sealed one, taken without
// a JSON parse (the record's text can be megabytes); none for any other text, which goes
// through the parse.
std::optional<std::string_view> sealed_data_as_written(std::string_view text) {
  if (text.size() < kSealedHead.size() + kSealedTail.size() || !text.starts_with(kSealedHead) ||
      !text.ends_with(kSealedTail))
    return std::nullopt;
  return text.substr(kSealedHead.size(), text.size() - kSealedHead.size() - kSealedTail.size());
}

}  // namespace

std::string seal_envelope(std::string_view text) {
  if (std::optional<std::string> sealed = seal_with_storage_key(text)) {
    // Base64 needs no escaping: this is the object's compact JSON, written without building
    // it (the text can be megabytes).
    const std::string data = base64_encode(*sealed);
    std::string envelope;
    envelope.reserve(kSealedHead.size() + data.size() + kSealedTail.size());
    envelope.append(kSealedHead).append(data).append(kSealedTail);
    return envelope;
  }
  warn_plain_once();
  return dump_compact(Json{{"data", std::string(text)}, {"enc", false}, {"v", 1}});
}

InPlaceOpen open_sealed_envelope_in_place(std::string& text) {
  auto data = sealed_data_as_written(text);
  if (!data) return InPlaceOpen::kNotAsWritten;
  // Decoded to the front of the text, over the envelope's head.
  auto size = base64_decode_to(*data, text.data());
  if (!size) return InPlaceOpen::kFailed;
  text.resize(*size);
  if (!open_with_storage_key_in_place(text)) return InPlaceOpen::kFailed;
  if (!is_valid_utf8(text)) {
    OPENSSL_cleanse(text.data(), text.size());
    return InPlaceOpen::kFailed;
  }
  return InPlaceOpen::kOpened;
}

Result<std::string> open_envelope(std::string_view text) {
  if (auto data = sealed_data_as_written(text)) {
    // Text that decodes as base64 holds only its alphabet: no quote, escape or other byte that
    // would make the parse below read it differently.
    if (std::optional<std::string> sealed = base64_decode(*data)) return open_sealed_data(*sealed);
  }
  // parse_json refuses a NUL byte anywhere (the library alone would stop there and take what
  // came before it for the whole record) and nesting deeper than our files ever hold.
  std::string error;
  std::optional<Json> parsed = parse_json(text, kMaxStoredJsonDepth, &error);
  if (!parsed) return fail(error);
  const Json& value = *parsed;
  std::optional<std::string> data = json_string(value, "data");
  if (!data) return std::string(text);  // not an envelope: plain JSON is read as it is
  if (!json_true(value, "enc")) return std::move(*data);

  std::optional<std::string> sealed = base64_decode(*data);
  if (!sealed) return fail("invalid base64 in the record's data");
  return open_sealed_data(*sealed);
}

}  // namespace vantrelo
