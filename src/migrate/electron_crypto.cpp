// The two encryption schemes of the former build: its settings file (PBKDF2-HMAC-SHA512 +
// AES-256-CBC) and the safe-storage values of the token and conversations (the Linux scheme:
// PBKDF2-HMAC-SHA1 with one iteration, salt "saltysalt", AES-128-CBC, IV of 16 spaces).
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "migrate/migrate.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace vantrelo {

namespace {

constexpr std::string_view kSettingsPassword = VANTRELO_FORMER_SETTINGS_PASSWORD;
constexpr int kSettingsIterations = 10000;
constexpr std::size_t kSettingsIvSize = 16;

constexpr std::string_view kSafeStoragePassword = VANTRELO_FORMER_SAFE_STORAGE_PASSWORD;
constexpr std::string_view kSafeStorageSalt = "saltysalt";
constexpr std::string_view kSafeStorageIv = "                ";  // 16 spaces

// Wipes a derived key when it goes out of scope.
struct KeyBytes {
  explicit KeyBytes(std::size_t n) : bytes(n, '\0') {}
  ~KeyBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  unsigned char* data() { return reinterpret_cast<unsigned char*>(bytes.data()); }
  std::string bytes;
};

bool pbkdf2(std::string_view password, std::string_view salt, int iterations, const EVP_MD* md,
            KeyBytes& out) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()),
                           static_cast<int>(salt.size()), iterations, md,
                           static_cast<int>(out.bytes.size()), out.data()) == 1;
}

// CBC decryption with the PKCS#7 padding checked here: the last byte n in 1..16 and the last n
// bytes all equal to n. nullopt for a length that is not a positive multiple of 16.
std::optional<std::string> cbc_decrypt(const EVP_CIPHER* cipher, KeyBytes& key, std::string_view iv,
                                       std::string_view body) {
  if (body.empty() || body.size() % 16 != 0) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  std::string out(body.size(), '\0');
  int len = 0;
  int tail = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(),
                         reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(body.data()),
                        static_cast<int>(body.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok || static_cast<std::size_t>(len + tail) != body.size()) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  auto pad = static_cast<unsigned char>(out.back());
  bool padded = pad >= 1 && pad <= 16;
  for (std::size_t i = 0; padded && i < pad; ++i) {
    padded = static_cast<unsigned char>(out[out.size() - 1 - i]) == pad;
  }
  if (!padded) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(out.size() - pad);
  return out;
}

std::optional<std::string> open_safe_storage(std::string_view password, std::string_view body) {
  KeyBytes key(16);
  if (!pbkdf2(password, kSafeStorageSalt, 1, EVP_sha1(), key)) return std::nullopt;
  std::optional<std::string> plain = cbc_decrypt(EVP_aes_128_cbc(), key, kSafeStorageIv, body);
  if (plain && !is_valid_utf8(*plain)) {
    OPENSSL_cleanse(plain->data(), plain->size());
    return std::nullopt;
  }
  return plain;
}

// The sealed bytes of a safe-storage value with "enc" true, or nullopt for anything else.
std::optional<std::string> sealed_bytes(const Json& value) {
  if (!json_true(value, "enc")) return std::nullopt;
  std::optional<std::string> data = json_string(value, "data");
  if (!data) return std::nullopt;
  return base64_decode(*data);
}

}  // namespace

std::optional<std::string> decrypt_electron_value(std::string_view text,
                                                  const std::vector<std::string>& passwords) {
  std::optional<Json> value = parse_json(text, kMaxStoredJsonDepth);
  if (!value) return std::nullopt;
  std::optional<std::string> data = json_string(*value, "data");
  if (!data) return std::string(text);  // not a safe-storage value: the text as it is
  if (!json_true(*value, "enc")) return std::move(*data);

  std::optional<std::string> bytes = base64_decode(*data);
  if (!bytes || bytes->size() < 4) return std::nullopt;
  std::string_view prefix = std::string_view(*bytes).substr(0, 3);
  std::string_view body = std::string_view(*bytes).substr(3);
  if (prefix == "v10") return open_safe_storage(kSafeStoragePassword, body);
  if (prefix != "v11") return std::nullopt;
  for (const std::string& password : passwords) {
    if (std::optional<std::string> plain = open_safe_storage(password, body)) return plain;
  }
  return std::nullopt;
}

bool is_electron_v11_value(std::string_view text) {
  std::optional<Json> value = parse_json(text, kMaxStoredJsonDepth);
  if (!value) return false;
  std::optional<std::string> bytes = sealed_bytes(*value);
  return bytes && bytes->size() >= 4 && bytes->compare(0, 3, "v11") == 0;
}

std::string former_settings_salt(std::string_view iv) { return repair_utf8(iv); }

std::optional<std::string> decode_former_settings(std::string_view bytes) {
  if (bytes.size() <= kSettingsIvSize + 1 || bytes[kSettingsIvSize] != ':') {
    return std::string(bytes);
  }
  std::string_view iv = bytes.substr(0, kSettingsIvSize);
  KeyBytes key(32);
  if (!pbkdf2(kSettingsPassword, former_settings_salt(iv), kSettingsIterations, EVP_sha512(),
              key)) {
    return std::nullopt;
  }
  return cbc_decrypt(EVP_aes_256_cbc(), key, iv, bytes.substr(kSettingsIvSize + 1));
}

}  // namespace vantrelo
