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

void warn_plain_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    log_line("[secret] no storage key from the keyring: records are written unencrypted");
  });
}

}  // namespace

std::string seal_envelope(std::string_view text) {
  Json envelope = Json::object();
  if (std::optional<std::string> sealed = seal_with_storage_key(text)) {
    envelope["data"] = base64_encode(*sealed);
    envelope["enc"] = true;
  } else {
    warn_plain_once();
    envelope["data"] = std::string(text);
    envelope["enc"] = false;
  }
  envelope["v"] = 1;
  return dump_compact(envelope);
}

Result<std::string> open_envelope(std::string_view text) {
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
  std::optional<std::string> plain = open_with_storage_key(*sealed);
  if (!plain) return fail(std::string(kForeignRecordError));
  if (!is_valid_utf8(*plain)) {
    OPENSSL_cleanse(plain->data(), plain->size());
    return fail("the record's text is not valid UTF-8");
  }
  return std::move(*plain);
}

}  // namespace vantrelo
