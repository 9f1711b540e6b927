#pragma once
// The storage key: 32 random bytes kept in the desktop keyring (Secret Service item with the
// attributes application "vantrelo", purpose "storage-key"), read or created once per process
// on a thread of its own. Without a keyring the process has no key and records stay plain.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantrelo {

inline constexpr std::size_t kStorageKeySize = 32;
inline constexpr std::size_t kSealNonceSize = 12;
inline constexpr std::size_t kSealTagSize = 16;

// AES-256-GCM under the storage key: nonce (12) | ciphertext | tag (16). nullopt without a key.
std::optional<std::string> seal_with_storage_key(std::string_view bytes);
// The plain bytes, or nullopt (too short, no key, or the tag does not verify). Inputs of 27 bytes
// or fewer never start the key lookup.
std::optional<std::string> open_with_storage_key(std::string_view sealed);
// The same in the bytes of `sealed` itself: true with the plain bytes in it; false with its
// bytes wiped.
bool open_with_storage_key_in_place(std::string& sealed);

// The keyring lookup itself (blocking; may show an unlock prompt). Creates a key only when the
// search succeeded and found no item holding a 32-byte secret; any keyring error gives nullopt.
std::optional<std::string> get_or_create_storage_key();
// Fills the process-wide key cell once, after check_keyring_on_bus; callers arriving meanwhile
// wait and see the same value.
void init_storage_key();
// Body of the thread that init_storage_key runs.
std::optional<std::string> storage_key_thread_main();

// AES-256-GCM with an explicit key and nonce, no associated data: ciphertext | tag. Exposed so
// the byte layout can be checked against published vectors.
std::optional<std::string> aes256gcm_seal(std::string_view key, std::string_view nonce,
                                          std::string_view plain);
// nonce | ciphertext | tag in; plain bytes out, or nullopt when the tag does not verify.
std::optional<std::string> aes256gcm_open(std::string_view key, std::string_view sealed);
// The same in place: the plain bytes replace `sealed`; on failure its bytes are wiped.
bool aes256gcm_open_in_place(std::string_view key, std::string& sealed);

// Seam for tests and tools that must run without a keyring: the provider replaces the keyring
// lookup for the next fill of the cell (nullopt = "no key"). Pass an empty function to go back
// to the keyring.
using StorageKeyProvider = std::function<std::optional<std::string>()>;
void set_storage_key_provider(StorageKeyProvider provider);
// Empties the cell so the next seal or open fills it again (tests only; the running program
// never consults the keyring twice).
void reset_storage_key_for_tests();
// Whether this process holds a storage key; fills the cell if it is still empty.
bool has_storage_key();
// The same without asking the keyring: nullopt while the cell is not filled yet.
std::optional<bool> storage_key_known();
// Asks the session bus, once per run, whether the Secret Service is there to answer
// (KeyringConnection::service_missing: started where the bus can start it, and pinged; no unlock
// prompt). Where it is not, the cell is filled as "no key" at once, and the log says why, so the
// run is known to store everything plain before it writes anything. Blocking for at most
// kKeyringAnswerMs; at once when that was asked already or the cell is filled. A caller that
// meets a check under way waits for it, and counts one that has not ended a while past its bound
// as no answer.
void check_keyring_on_bus();
// Whether that is done (or the cell filled): storage_key_known() then says all that can be known
// without the key.
bool keyring_checked();
// Told once whether the cell holds a key, on the thread that filled it, as soon as it is filled
// (at once, on this thread, when it already is).
void on_storage_key_filled(std::function<void(bool has_key)> listener);

}  // namespace vantrelo
