#include "secret/storage_key.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <glib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "fsio/set_aside.hpp"
#include "secret/keyring.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace vantrelo {

namespace {

const KeyringAttributes& key_attributes() {
  static const KeyringAttributes attrs = {{"application", "vantrelo"}, {"purpose", "storage-key"}};
  return attrs;
}
constexpr const char* kKeyLabel = "Vantrelo storage key";
constexpr const char* kKeyContentType = "application/octet-stream";
// How long past the check's own bound a caller waits for a check under way before counting it
// as no answer: the check's calls end by their bound, so only a starved or stuck thread passes it.
constexpr std::chrono::seconds kCheckGrace{2};

// The process-wide cell: empty, being filled, or filled (with a key or with "no key"); and
// whether the bus was asked for the Secret Service.
struct KeyCell {
  enum class State { kEmpty, kFilling, kFilled };
  enum class Check { kNotYet, kAsking, kDone };
  std::mutex mutex;
  std::condition_variable filled;  // also told when the check is done
  State state = State::kEmpty;
  Check check = Check::kNotYet;
  std::chrono::steady_clock::time_point check_until;  // while asking: when the check ends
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
// every process of ours.
constexpr const char* kKeyLockName = "vantrelo-storage-key.lock";
// How long a lookup waits for another process's lock at one place: far longer than a lookup
// takes, short enough that one held at an unlock prompt (or stuck) leaves the windows waiting
// for the key blank only briefly.
constexpr std::chrono::seconds kKeyLockWait{5};
constexpr std::chrono::milliseconds kKeyLockPoll{50};

using Clock = std::chrono::steady_clock;

// Takes `fd`'s lock, trying until `until`: 0, or the errno that ended the tries (EWOULDBLOCK
// when the time ran out).
int lock_by(int fd, Clock::time_point until) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    if (Clock::now() >= until) return EWOULDBLOCK;
    std::this_thread::sleep_for(kKeyLockPoll);
  }
  return 0;
}

bool ours(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

// The places of the lock, in turn: the runtime folder, then the cache folder, where GLib puts
// the runtime folder when XDG_RUNTIME_DIR is unset. Every run whose runtime folder gives no lock
// (none set, read-only, missing, the lock there held past the wait by a stuck process) meets the
// others in the second place; where that fails too, the lookup goes on without a lock.
std::vector<std::filesystem::path> key_lock_folders() {
  std::vector<std::filesystem::path> folders = {g_get_user_runtime_dir()};
  std::filesystem::path cache = g_get_user_cache_dir();
  if (cache != folders.front()) folders.push_back(std::move(cache));
  return folders;
}

class KeyLookupLock {
 public:
  KeyLookupLock() {
    const std::vector<std::filesystem::path> folders = key_lock_folders();
    for (std::size_t i = 0; i < folders.size() && fd_ < 0; ++i) {
      const std::filesystem::path* next = i + 1 < folders.size() ? &folders[i + 1] : nullptr;
      take(folders[i], i > 0,
           next ? "taking " + (*next / kKeyLockName).string() + " instead"
                : std::string("looking the key up without it"));
    }
  }
  ~KeyLookupLock() { release(); }
  KeyLookupLock(const KeyLookupLock&) = delete;
  KeyLookupLock& operator=(const KeyLookupLock&) = delete;

 private:
  // Takes the lock in `dir`, waiting at most kKeyLockWait; where it cannot, says why and what
  // comes next.
  void take(const std::filesystem::path& dir, bool make_folder, const std::string& next) {
    const auto until = Clock::now() + kKeyLockWait;
    path_ = (dir / kKeyLockName).string();
    const std::string error = open_lock(dir, make_folder, until);
    if (fd_ < 0) {
      log_line("[secret] the storage key's lock " + path_ + " could not be made (" + error + "); " +
               next);
      return;
    }
    const int err = lock_by(fd_, until);
    if (err == 0) return;
    if (err == EWOULDBLOCK) {
      // Formatted from one literal: appended in pieces, the text reached the program split
      // mid-word ("proces"), which the package's spelling check flags.
      g_autofree gchar* line = g_strdup_printf(
          "[secret] the storage key's lock %s is still held by another process after %d s; %s",
          path_.c_str(), static_cast<int>(kKeyLockWait.count()), next.c_str());
      log_line(line);
    } else {
      log_line("[secret] the storage key's lock " + path_ + " could not be taken (" +
               std::strerror(err) + "); " + next);
    }
    release();
  }

  // Opens the lock file, or makes it, never following a link nor waiting in the open of a FIFO;
  // anything else at its place is set aside and the lock made anew. The folder must be the
  // user's and no one else's to write in: a lock that others can replace holds nothing. Gives
  // why there is none when fd_ stays closed.
  std::string open_lock(const std::filesystem::path& dir, bool make_folder,
                        Clock::time_point until) {
    // The cache folder may not be there yet (GLib makes it so when it stands in for the
    // runtime folder); the runtime folder is the system's to make.
    if (make_folder) g_mkdir_with_parents(dir.c_str(), 0700);
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return std::strerror(errno);
    struct stat dir_st {};
    std::string unfit;
    if (::fstat(dir_fd, &dir_st) != 0)
      unfit = std::strerror(errno);
    else if (dir_st.st_uid != ::geteuid() || (dir_st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      unfit = "its folder is not the user's alone to write in";
    if (!unfit.empty()) {
      ::close(dir_fd);
      return unfit;
    }
    std::string error = "its place kept changing";
    // A few rounds: other processes of ours make and set aside at the same place.
    for (int round = 0; round < 4 && fd_ < 0; ++round) {
      int fd = ::openat(dir_fd, kKeyLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        fd = ::openat(dir_fd, kKeyLockName,
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
      }
      if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
          error = std::strerror(errno);
          ::close(fd);
          break;
        }
        if (ours(st)) {
          fd_ = fd;
          break;
        }
        ::close(fd);
      } else {
        error = std::strerror(errno);
      }
      if (std::string not_moved = set_aside_unless_ours(dir, dir_fd, until); !not_moved.empty())
        error = std::move(not_moved);
    }
    ::close(dir_fd);
    return error;
  }

  // Moves aside what stands at the lock's place unless it is a lock of ours. Under a lock on
  // the folder, looking again first: another process of ours that saw the same thing there may
  // have moved it already and made the lock, which must stay where it is. Gives why nothing
  // could be moved, or "".
  std::string set_aside_unless_ours(const std::filesystem::path& dir, int dir_fd,
                                    Clock::time_point until) {
    if (const int err = lock_by(dir_fd, until); err != 0) {
      return "its folder could not be locked: " +
             std::string(err == EWOULDBLOCK ? "held by another process" : std::strerror(err));
    }
    std::string error;
    struct stat st {};
    if (::fstatat(dir_fd, kKeyLockName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) error = std::strerror(errno);
    } else if (!ours(st)) {
      auto aside = set_aside_at(dir_fd, kKeyLockName);
      if (aside) {
        log_line("[secret] " + path_ + " was not a lock of ours (" + entry_kind(st) +
                 "); moved it to " + (dir / *aside).string());
      } else {
        error = entry_kind(st) + " stands there and could not be moved aside: " + aside.error();
      }
    }
    ::flock(dir_fd, LOCK_UN);
    return error;
  }

  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string path_;
  int fd_ = -1;
};

}  // namespace

std::optional<std::string> get_or_create_storage_key() {
  KeyLookupLock lock;
  std::optional<KeyringConnection> keyring = KeyringConnection::open();
  if (!keyring) return std::nullopt;

  std::optional<std::string> key;
  bool unreadable = false;
  auto look_up = [&] {
    return keyring->walk_items(key_attributes(), [&](const std::optional<std::string>& s) {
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
  };
  bool searched = look_up();
  if (key) return key;
  // A failed search or an item we could not read may hold the key of every record sealed so
  // far; replacing it would make them unreadable for good, so this process goes without.
  if (!searched || unreadable) return std::nullopt;

  // Looked up again just before the key is made, after the collection's unlock (which may wait
  // for the user): another process of ours may have made it meanwhile, under the lock's other
  // place or past a wait that ran out. Narrows what the lock cannot cover to the span of one
  // creation.
  auto still_missing = [&] { return look_up() && !unreadable && !key; };
  std::string fresh = random_bytes(kStorageKeySize);
  if (!keyring->create_in_default_collection(key_attributes(), kKeyLabel, fresh, kKeyContentType,
                                             still_missing)) {
    OPENSSL_cleanse(fresh.data(), fresh.size());
    return key;  // the one made meanwhile, if the look found it
  }
  return fresh;
}

std::optional<std::string> storage_key_thread_main() { return get_or_create_storage_key(); }

void init_storage_key() {
  // The lookup follows the check of the bus, or waits for the one under way: a service the bus
  // lists but cannot start, or one that never answers, leaves the run without a key within the
  // check's bound instead of holding the lookup's first call.
  check_keyring_on_bus();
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

namespace {

// Fills the cell as "no key" where it is still empty, taking the listener to tell; whether it
// did. Under the cell's lock.
bool fill_without_key(KeyCell& c, std::function<void(bool)>& listener) {
  if (c.state != KeyCell::State::kEmpty) return false;
  c.state = KeyCell::State::kFilled;
  c.key.reset();
  listener = std::move(c.listener);
  return true;
}

void say_without_keyring(const std::string& why, const std::function<void(bool)>& listener) {
  log_line("[secret] " + why + ": this run stores sign-in and history unencrypted");
  if (listener) listener(false);
}

}  // namespace

void check_keyring_on_bus() {
  KeyCell& c = cell();
  {
    std::unique_lock lock(c.mutex);
    if (c.state == KeyCell::State::kFilled || c.check == KeyCell::Check::kDone) return;
    if (c.check == KeyCell::Check::kAsking) {
      const bool ended = c.filled.wait_until(lock, c.check_until + kCheckGrace, [&] {
        return c.check == KeyCell::Check::kDone || c.state == KeyCell::State::kFilled;
      });
      std::function<void(bool)> listener;
      if (ended || !fill_without_key(c, listener)) return;
      lock.unlock();
      c.filled.notify_all();
      say_without_keyring("the check of the session bus for the Secret Service did not end",
                          listener);
      return;
    }
    // A provider stands in for the keyring: there is nothing to ask.
    c.check = c.provider ? KeyCell::Check::kDone : KeyCell::Check::kAsking;
    if (c.check == KeyCell::Check::kDone) return;
    c.check_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kKeyringAnswerMs);
  }
  const std::optional<std::string> missing = KeyringConnection::service_missing(kKeyringAnswerMs);
  std::function<void(bool)> listener;
  bool filled = false;
  {
    std::lock_guard lock(c.mutex);
    c.check = KeyCell::Check::kDone;
    // Checked and filled in one hold: a lookup already under way (or done) knows better.
    if (missing) filled = fill_without_key(c, listener);
  }
  c.filled.notify_all();
  if (filled) say_without_keyring(*missing, listener);
}

bool keyring_checked() {
  KeyCell& c = cell();
  std::lock_guard lock(c.mutex);
  return c.state == KeyCell::State::kFilled || c.check == KeyCell::Check::kDone;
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
  c.filled.wait(lock, [&] {
    return c.state != KeyCell::State::kFilling && c.check != KeyCell::Check::kAsking;
  });
  wipe(c.key);
  c.state = KeyCell::State::kEmpty;
  c.check = KeyCell::Check::kNotYet;
}

}  // namespace vantrelo
