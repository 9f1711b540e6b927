#include "secret/keyring.hpp"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

namespace vantrelo {

namespace {

constexpr const char* kEncryptedSession = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct HashUnref {
  void operator()(GHashTable* t) const {
    if (t) g_hash_table_unref(t);
  }
};

std::unique_ptr<GHashTable, HashUnref> make_attributes(const KeyringAttributes& attributes) {
  std::unique_ptr<GHashTable, HashUnref> table(
      g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  for (const auto& [k, v] : attributes) {
    g_hash_table_insert(table.get(), g_strdup(k.c_str()), g_strdup(v.c_str()));
  }
  return table;
}

void clear_error(GError*& error) {
  if (error) g_error_free(error);
  error = nullptr;
}

}  // namespace

struct KeyringConnection::Impl {
  GPtr<SecretService> service;
};

KeyringConnection::KeyringConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KeyringConnection::KeyringConnection(KeyringConnection&&) noexcept = default;
KeyringConnection& KeyringConnection::operator=(KeyringConnection&&) noexcept = default;
KeyringConnection::~KeyringConnection() = default;

std::optional<KeyringConnection> KeyringConnection::open() {
  GError* error = nullptr;
  // secret_service_open gives a connection of our own, never the process-wide shared one.
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                    SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  clear_error(error);
  if (!service) return std::nullopt;
  GPtr<SecretService> owned(service);
  const gchar* algorithms = secret_service_get_session_algorithms(service);
  if (!algorithms || g_strcmp0(algorithms, kEncryptedSession) != 0) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  impl->service = std::move(owned);
  return KeyringConnection(std::move(impl));
}

bool KeyringConnection::walk_items(
    const KeyringAttributes& attributes,
    const std::function<bool(const std::optional<std::string>& secret)>& visit) {
  SecretService* service = impl_->service.get();
  auto table = make_attributes(attributes);
  GError* error = nullptr;
  // No schema: items are matched by these attributes alone, whoever stored them.
  GList* found =
      secret_service_search_sync(service, nullptr, table.get(), SECRET_SEARCH_ALL, nullptr, &error);
  if (error) {
    clear_error(error);
    if (found) g_list_free_full(found, g_object_unref);
    return false;
  }
  std::vector<GPtr<SecretItem>> unlocked;
  std::vector<GPtr<SecretItem>> locked;
  for (GList* l = found; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    (secret_item_get_locked(item) ? locked : unlocked).emplace_back(item);
  }
  g_list_free(found);  // the items are owned by the vectors now

  auto visit_item = [&](SecretItem* item) {
    GList* one = g_list_append(nullptr, item);
    secret_service_unlock_sync(service, one, nullptr, nullptr, &error);
    g_list_free(one);
    clear_error(error);  // a refused unlock shows up as an unreadable secret below
    std::optional<std::string> secret;
    if (secret_item_load_secret_sync(item, nullptr, &error)) {
      if (SecretValue* value = secret_item_get_secret(item)) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        if (bytes) secret.emplace(bytes, length);
        secret_value_unref(value);
      }
    }
    clear_error(error);
    bool stop = visit(secret);
    if (secret) OPENSSL_cleanse(secret->data(), secret->size());
    return stop;
  };
  for (auto& item : unlocked) {
    if (visit_item(item.get())) return true;
  }
  for (auto& item : locked) {
    if (visit_item(item.get())) return true;
  }
  return true;
}

bool KeyringConnection::create_in_default_collection(const KeyringAttributes& attributes,
                                                     const std::string& label,
                                                     const std::string& secret,
                                                     const std::string& content_type,
                                                     const std::function<bool()>& still_missing) {
  SecretService* service = impl_->service.get();
  GError* error = nullptr;
  GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  clear_error(error);
  if (!collection) return false;
  GList* one = g_list_append(nullptr, collection.get());
  secret_service_unlock_sync(service, one, nullptr, nullptr, &error);
  g_list_free(one);
  clear_error(error);
  if (!still_missing()) return false;

  auto table = make_attributes(attributes);
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), content_type.c_str());
  GPtr<SecretItem> item(secret_item_create_sync(collection.get(), nullptr, table.get(),
                                                label.c_str(), value, SECRET_ITEM_CREATE_REPLACE,
                                                nullptr, &error));
  secret_value_unref(value);
  bool ok = item && !error;
  clear_error(error);
  return ok;
}

bool KeyringConnection::service_on_bus(int timeout_ms) {
  // The name libsecret talks to, which a test may set to a stand-in's.
  const gchar* name = g_getenv("SECRET_SERVICE_BUS_NAME");
  if (!name || !*name) name = "org.freedesktop.secrets";
  GError* error = nullptr;
  GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  clear_error(error);
  if (!bus) return false;
  auto ask = [&](const char* method, GVariant* args, const GVariantType* type) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        args, type, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    clear_error(error);
    return reply;
  };
  if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"))) {
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
    if (has_owner) return true;
  }
  GVariant* startable = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
  if (!startable) return false;
  bool found = false;
  GVariantIter* names = nullptr;
  g_variant_get(startable, "(as)", &names);
  const gchar* each = nullptr;
  while (!found && g_variant_iter_next(names, "&s", &each)) found = g_strcmp0(each, name) == 0;
  g_variant_iter_free(names);
  g_variant_unref(startable);
  return found;
}

}  // namespace vantrelo
