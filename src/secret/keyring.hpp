#pragma once
// A blocking Secret Service client over the D-Bus session bus, one connection per instance, for
// the threads that read the keyring (the storage key, the import of the former build).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrelo {

using KeyringAttributes = std::vector<std::pair<std::string, std::string>>;

// How long the session bus and the Secret Service get to answer: the check of the bus as a
// whole, and each call to the keyring (time at an unlock prompt, the user's, not counted). A
// service that is listed but never starts, or never answers, holds nothing longer.
inline constexpr int kKeyringAnswerMs = 5000;

class KeyringConnection {
 public:
  // Connects and opens a session whose secrets travel encrypted over the bus
  // ("dh-ietf1024-sha256-aes128-cbc-pkcs7"). nullopt when there is no bus, no service, the
  // service only offers plain transfer, or it did not answer in time. Each call below is bounded
  // the same way; a call that ran out fails as any other failure does, and the log says so.
  static std::optional<KeyringConnection> open();

  KeyringConnection(KeyringConnection&&) noexcept;
  KeyringConnection& operator=(KeyringConnection&&) noexcept;
  ~KeyringConnection();

  // Searches the items holding these attributes (any schema), then walks them, unlocked ones
  // first, each group in the service's order: asks the service to unlock the item (a refusal
  // is ignored) and reads its secret. `visit` gets the secret, or nullopt when it could not be
  // read, and returns true to stop the walk. Returns false when the search itself failed.
  bool walk_items(const KeyringAttributes& attributes,
                  const std::function<bool(const std::optional<std::string>& secret)>& visit);

  // Creates the item in the collection with the alias "default" (unlocking it first, refusal
  // ignored), replacing an item with the same attributes, unless `still_missing`, asked after
  // the unlock (which may wait for the user) and just before the creation, says otherwise.
  // False on any failure, and when nothing was created.
  bool create_in_default_collection(const KeyringAttributes& attributes, const std::string& label,
                                    const std::string& secret, const std::string& content_type,
                                    const std::function<bool()>& still_missing);

  // Whether the Secret Service is there to answer, all asked within `timeout_ms`: its name owned,
  // or started by the bus where the bus can start it, and its owner answering a ping
  // (org.freedesktop.DBus.Peer: no keyring method, so no unlock prompt). nullopt when it is
  // there; else why not (no session bus, none to start, the start failed or ran out of time, no
  // answer).
  static std::optional<std::string> service_missing(int timeout_ms);

 private:
  struct Impl;
  explicit KeyringConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrelo
