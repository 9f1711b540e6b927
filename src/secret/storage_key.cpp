#include "secret/storage_key.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <glib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "secret/keyring.hpp"
#include "util/random.hpp"

namespace vantrelo {

namespace {

const KeyringAttributes& key_attributes() {
  static const KeyringAttributes attrs = {{"application", "vantrelo"}, {"purpose", "storage-key"}};
  return attrs;
}
constexpr const char* kKeyLabel = "Vantrelo storage key";
constexpr const char* kKeyContentType = "application/octet-stream";

// The process-wide cell: empty, being filled, or filled (with a key or with "no key").
struct KeyCell {
  enum class State { kEmpty, kFilling, kFilled };
  std::mutex mutex;
  std::condition_variable filled;
  State state = State::kEmpty;
  std::optional<std::string> key;
  StorageKeyProvider provider;
  std::function<void(bool)> listener;
};

KeyCell& cell() {
  static KeyCell* c = new KeyCell();  // never destroyed: seals may run during exit
  return *c;
}

void wipe(std::string& key) {
  OPENSSL_cleanse(key.data(), key.size());
  key.clear();
}

void wipe(std::optional<std::string>& key) {
  if (key) wipe(*key);
  key.reset();
}

// A copy of the key, empty when there is no key of the right length; fills the cell first when
// it is empty.
std::string current_key() {
  init_storage_key();
  KeyCell& c = cell();
  std::lock_guard lock(c.mutex);
  if (!c.key || c.key->size() != kStorageKeySize) return {};
  return *c.key;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::optional<std::string> aes256gcm_seal(std::string_view key, std::string_view nonce,
                                          std::string_view plain) {
  if (key.size() != kStorageKeySize || nonce.size() != kSealNonceSize) return std::nullopt;
  CipherCtx c;
  if (!c.ctx) return std::nullopt;
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kSealNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, u8(key), u8(nonce)) != 1) {
    return std::nullopt;
  }
  std::string out(plain.size() + kSealTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (!plain.empty() &&
      EVP_EncryptUpdate(c.ctx, dst, &len, u8(plain), static_cast<int>(plain.size())) != 1) {
    return std::nullopt;
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(c.ctx, dst + len, &tail) != 1) return std::nullopt;
  if (static_cast<std::size_t>(len + tail) != plain.size()) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kSealTagSize, dst + plain.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

// Decrypts nonce | ciphertext | tag into `dst` (room for the ciphertext's size; may be the
// ciphertext's own bytes).
bool aes256gcm_open_to(std::string_view key, std::string_view sealed, unsigned char* dst) {
  if (key.size() != kStorageKeySize || sealed.size() < kSealNonceSize + kSealTagSize) {
    return false;
  }
  std::string_view nonce = sealed.substr(0, kSealNonceSize);
  std::string_view body =
      sealed.substr(kSealNonceSize, sealed.size() - kSealNonceSize - kSealTagSize);
  std::string tag(sealed.substr(sealed.size() - kSealTagSize));
  CipherCtx c;
  if (!c.ctx) return false;
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kSealNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, u8(key), u8(nonce)) != 1) {
    return false;
  }
  int len = 0;
  if (!body.empty() &&
      EVP_DecryptUpdate(c.ctx, dst, &len, u8(body), static_cast<int>(body.size())) != 1) {
    return false;
  }
  // OpenSSL compares the tag in constant time inside DecryptFinal.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kSealTagSize, tag.data()) != 1) {
    return false;
  }
  int tail = 0;
  return EVP_DecryptFinal_ex(c.ctx, dst + len, &tail) == 1;
}

std::optional<std::string> aes256gcm_open(std::string_view key, std::string_view sealed) {
  if (sealed.size() < kSealNonceSize + kSealTagSize) return std::nullopt;
  std::string out(sealed.size() - kSealNonceSize - kSealTagSize, '\0');
  if (!aes256gcm_open_to(key, sealed, reinterpret_cast<unsigned char*>(out.data()))) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

bool aes256gcm_open_in_place(std::string_view key, std::string& sealed) {
  // In place means the very same bytes: OpenSSL refuses buffers that only overlap.
  auto* body = reinterpret_cast<unsigned char*>(sealed.data()) + kSealNonceSize;
  if (!aes256gcm_open_to(key, sealed, body)) {
    OPENSSL_cleanse(sealed.data(), sealed.size());
    return false;
  }
  const std::size_t size = sealed.size() - kSealNonceSize - kSealTagSize;
  sealed.erase(0, kSealNonceSize);
  sealed.resize(size);
  return true;
}

bool open_with_storage_key_in_place(std::string& sealed) {
  if (sealed.size() < kSealNonceSize + kSealTagSize) {
    OPENSSL_cleanse(sealed.data(), sealed.size());
    return false;
  }
  std::string key = current_key();
  const bool opened = !key.empty() && aes256gcm_open_in_place(key, sealed);
  if (!opened) OPENSSL_cleanse(sealed.data(), sealed.size());
  wipe(key);
  return opened;
}

std::optional<std::string> seal_with_storage_key(std::string_view bytes) {
  std::string key = current_key();
  if (key.empty()) return std::nullopt;
  std::string nonce = random_bytes(kSealNonceSize);
  std::optional<std::string> body = aes256gcm_seal(key, nonce, bytes);
  wipe(key);
  if (!body) return std::nullopt;
  return nonce + *body;
}

std::optional<std::string> open_with_storage_key(std::string_view sealed) {
  // Too short to hold a nonce and a tag: not worth a keyring lookup.
  if (sealed.size() < kSealNonceSize + kSealTagSize) return std::nullopt;
  std::string key = current_key();
  if (key.empty()) return std::nullopt;
  std::optional<std::string> plain = aes256gcm_open(key, sealed);
  wipe(key);
  return plain;
}

namespace {

// Two processes of ours that met a keyring without the key each made one, and each creation
// replaced the item of the one before: what the earlier processes had sealed could never be
// opened again. The search and the creation are one step under a lock of the user's, taken by
// every process of ours. Where the lock cannot be had the lookup goes on without it, as before.
class KeyLookupLock {
 public:
  KeyLookupLock() {
    const std::string path =
        (std::filesystem::path(g_get_user_runtime_dir()) / "vantrelo-storage-key.lock").string();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      release();
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        release();
        return;
      }
    }
  }
  ~KeyLookupLock() { release(); }
  KeyLookupLock(const KeyLookupLock&) = delete;
  KeyLookupLock& operator=(const KeyLookupLock&) = delete;

 private:
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

}  // namespace

std::optional<std::string> get_or_create_storage_key() {
  KeyLookupLock lock;
  std::optional<KeyringConnection> keyring = KeyringConnection::open();
  if (!keyring) return std::nullopt;

  std::optional<std::string> key;
  bool unreadable = false;
  bool searched = keyring->walk_items(key_attributes(), [&](const std::optional<std::string>& s) {
    if (!s) {
      unreadable = true;
      return false;
    }
    if (s->size() == kStorageKeySize) {
      key = *s;
      return true;
    }
    return false;  // another length: a new key replaces it below
  });
  if (key) return key;
  // A failed search or an item we could not read may hold the key of every record sealed so
  // far; replacing it would make them unreadable for good, so this process goes without.
  if (!searched || unreadable) return std::nullopt;

  std::string fresh = random_bytes(kStorageKeySize);
  if (!keyring->create_in_default_collection(key_attributes(), kKeyLabel, fresh, kKeyContentType)) {
    OPENSSL_cleanse(fresh.data(), fresh.size());
    return std::nullopt;
  }
  return fresh;
}

std::optional<std::string> storage_key_thread_main() { return get_or_create_storage_key(); }

void init_storage_key() {
  KeyCell& c = cell();
  StorageKeyProvider provider;
  {
    std::unique_lock lock(c.mutex);
    if (c.state == KeyCell::State::kFilled) return;
    if (c.state == KeyCell::State::kFilling) {
      c.filled.wait(lock, [&] { return c.state == KeyCell::State::kFilled; });
      return;
    }
    c.state = KeyCell::State::kFilling;
    provider = c.provider;
  }
  std::optional<std::string> result;
  try {
    // The lookup may wait for an unlock prompt; it gets a thread of its own so its D-Bus calls
    // never run on a caller's main context.
    std::thread worker([&] {
      try {
        result = provider ? provider() : storage_key_thread_main();
      } catch (...) {
        result.reset();
      }
    });
    worker.join();
  } catch (...) {
    result.reset();  // the thread could not start: no key
  }
  std::function<void(bool)> listener;
  bool has_key = false;
  {
    std::lock_guard lock(c.mutex);
    c.key = std::move(result);
    c.state = KeyCell::State::kFilled;
    has_key = c.key && c.key->size() == kStorageKeySize;
    listener = std::move(c.listener);
  }
  c.filled.notify_all();
  if (listener) listener(has_key);
}

std::optional<bool> storage_key_known() {
  KeyCell& c = cell();
  std::lock_guard lock(c.mutex);
  if (c.state != KeyCell::State::kFilled) return std::nullopt;
  return c.key && c.key->size() == kStorageKeySize;
}

void on_storage_key_filled(std::function<void(bool has_key)> listener) {
  KeyCell& c = cell();
  std::optional<bool> known;
  {
    std::lock_guard lock(c.mutex);
    if (c.state == KeyCell::State::kFilled) {
      known = c.key && c.key->size() == kStorageKeySize;
    } else {
      c.listener = std::move(listener);
    }
  }
  if (known) listener(*known);
}

bool has_storage_key() {
  init_storage_key();
  KeyCell& c = cell();
  std::lock_guard lock(c.mutex);
  return c.key && c.key->size() == kStorageKeySize;
}

void set_storage_key_provider(StorageKeyProvider provider) {
  KeyCell& c = cell();
  std::lock_guard lock(c.mutex);
  c.provider = std::move(provider);
}

void reset_storage_key_for_tests() {
  KeyCell& c = cell();
  std::unique_lock lock(c.mutex);
  c.filled.wait(lock, [&] { return c.state != KeyCell::State::kFilling; });
  wipe(c.key);
  c.state = KeyCell::State::kEmpty;
}

}  // namespace vantrelo
