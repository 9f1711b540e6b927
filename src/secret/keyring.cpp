#include "secret/keyring.hpp"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/log.hpp"

namespace vantrelo {

namespace {

constexpr const char* kEncryptedSession = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

using Clock = std::chrono::steady_clock;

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

// Bounds one blocking call to the keyring. libsecret hands the cancellable to every D-Bus call it
// makes for it, the set-up of its proxies included; those wait GDBus's default of 25 s each
// otherwise (a proxy's default timeout covers only its own method calls). The watch cancels once
// the call has run for kKeyringAnswerMs. An unlock prompt pauses it: the prompt waits for the
// user, and cancelling would dismiss it.
class CallBound {
 public:
  CallBound() : cancellable_(g_cancellable_new()), outer_(current_) {
    current_ = this;
    watch_ = std::thread([this] { watch(); });
  }
  ~CallBound() {
    {
      std::lock_guard lock(mutex_);
      over_ = true;
    }
    changed_.notify_all();
    watch_.join();
    current_ = outer_;
  }
  CallBound(const CallBound&) = delete;
  CallBound& operator=(const CallBound&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  bool ran_out() {
    std::lock_guard lock(mutex_);
    return ran_out_;
  }
  // The bound of the call running on this thread, if any: libsecret runs a call's prompt on the
  // thread that made the call.
  static CallBound* current() { return current_; }

  void pause() {
    std::lock_guard lock(mutex_);
    if (paused_++ == 0) left_ -= Clock::now() - since_;
    changed_.notify_all();
  }
  void resume() {
    std::lock_guard lock(mutex_);
    if (--paused_ == 0) since_ = Clock::now();
    changed_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!over_) {
      if (paused_ > 0) {
        changed_.wait(lock);
        continue;
      }
      const auto until = since_ + left_;
      if (changed_.wait_until(lock, until, [&] { return over_ || paused_ > 0; })) continue;
      ran_out_ = true;
      // Under the lock: a prompt that begins meanwhile finds the call cancelled already and is
      // dismissed on the call's own thread, never on this one (whose replies no loop serves).
      g_cancellable_cancel(cancellable_.get());
      return;
    }
  }

  GPtr<GCancellable> cancellable_;
  CallBound* outer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point since_ = Clock::now();
  Clock::duration left_ = std::chrono::milliseconds(kKeyringAnswerMs);
  int paused_ = 0;
  bool over_ = false;
  bool ran_out_ = false;
  std::thread watch_;
  static thread_local CallBound* current_;
};

thread_local CallBound* CallBound::current_ = nullptr;

// Runs `call` with a bound's cancellable; where the bound ran out, says which call it was.
template <class Call>
auto bounded(const std::string& what, Call&& call) {
  CallBound bound;
  auto result = call(bound.cancellable());
  if (bound.ran_out()) {
    log_line("[secret] the keyring gave no answer within " +
             std::to_string(kKeyringAnswerMs / 1000) + " s (" + what + ")");
  }
  return result;
}

}  // namespace

// The Secret Service's proxy, with prompts paused out of the call's bound. A prompt's own
// "Prompt" call, which the service answers at once, is bounded like any other call.
struct VantreloSecretService {
  SecretService parent;
};
struct VantreloSecretServiceClass {
  SecretServiceClass parent_class;
};
G_DEFINE_TYPE(VantreloSecretService, vantrelo_secret_service, SECRET_TYPE_SERVICE)

namespace {

struct PromptDone {
  CallBound* bound;
  GAsyncReadyCallback callback;
  gpointer user_data;
};

void on_prompt_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* done = static_cast<PromptDone*>(data);
  if (done->bound) done->bound->resume();
  done->callback(source, result, done->user_data);
  delete done;
}

CallBound* pause_for_prompt(SecretPrompt* prompt) {
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(prompt), kKeyringAnswerMs);
  CallBound* bound = CallBound::current();
  if (bound) bound->pause();
  return bound;
}

void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                  GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  CallBound* bound = pause_for_prompt(prompt);
  SECRET_SERVICE_CLASS(vantrelo_secret_service_parent_class)
      ->prompt_async(self, prompt, return_type, cancellable, on_prompt_done,
                     new PromptDone{bound, callback, user_data});
}

GVariant* prompt_sync(SecretService* self, SecretPrompt* prompt, GCancellable* cancellable,
                      const GVariantType* return_type, GError** error) {
  CallBound* bound = pause_for_prompt(prompt);
  GVariant* result = SECRET_SERVICE_CLASS(vantrelo_secret_service_parent_class)
                         ->prompt_sync(self, prompt, cancellable, return_type, error);
  if (bound) bound->resume();
  return result;
}

}  // namespace

static void vantrelo_secret_service_init(VantreloSecretService*) {}

static void vantrelo_secret_service_class_init(VantreloSecretServiceClass* klass) {
  SecretServiceClass* service = SECRET_SERVICE_CLASS(klass);
  service->prompt_async = prompt_async;
  service->prompt_sync = prompt_sync;
}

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
  SecretService* service = bounded("opening a session", [&](GCancellable* bound) {
    return secret_service_open_sync(vantrelo_secret_service_get_type(), nullptr,
                                    SECRET_SERVICE_OPEN_SESSION, bound, &error);
  });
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
  GList* found = bounded("searching", [&](GCancellable* bound) {
    return secret_service_search_sync(service, nullptr, table.get(), SECRET_SEARCH_ALL, bound,
                                      &error);
  });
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
    bounded("unlocking an item", [&](GCancellable* bound) {
      return secret_service_unlock_sync(service, one, bound, nullptr, &error);
    });
    g_list_free(one);
    clear_error(error);  // a refused unlock shows up as an unreadable secret below
    std::optional<std::string> secret;
    if (bounded("reading a secret", [&](GCancellable* bound) {
          return secret_item_load_secret_sync(item, bound, &error);
        })) {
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
  GPtr<SecretCollection> collection(
      bounded("finding the default collection", [&](GCancellable* bound) {
        return secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                SECRET_COLLECTION_NONE, bound, &error);
      }));
  clear_error(error);
  if (!collection) return false;
  GList* one = g_list_append(nullptr, collection.get());
  bounded("unlocking the default collection", [&](GCancellable* bound) {
    return secret_service_unlock_sync(service, one, bound, nullptr, &error);
  });
  g_list_free(one);
  clear_error(error);
  if (!still_missing()) return false;

  auto table = make_attributes(attributes);
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), content_type.c_str());
  GPtr<SecretItem> item(bounded("storing the key", [&](GCancellable* bound) {
    return secret_item_create_sync(collection.get(), nullptr, table.get(), label.c_str(), value,
                                   SECRET_ITEM_CREATE_REPLACE, bound, &error);
  }));
  secret_value_unref(value);
  bool ok = item && !error;
  clear_error(error);
  return ok;
}

std::optional<std::string> KeyringConnection::service_missing(int timeout_ms) {
  // The name libsecret talks to, which a test may set to a stand-in's.
  const gchar* name = g_getenv("SECRET_SERVICE_BUS_NAME");
  if (!name || !*name) name = "org.freedesktop.secrets";
  const std::string service = std::string("the Secret Service (") + name + ")";
  const std::string in_time = " within " + std::to_string(timeout_ms / 1000) + " s";
  // One deadline for every call of the check.
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto left_ms = [&] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 1));
  };
  GError* error = nullptr;
  auto error_text = [&] {
    g_dbus_error_strip_remote_error(error);
    std::string text = error->message;
    clear_error(error);
    return text;
  };
  GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) return "no session bus (" + error_text() + ")";
  auto ask_bus = [&](const char* method, GVariant* args, const GVariantType* type) {
    return g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args, type,
                                       G_DBUS_CALL_FLAGS_NONE, left_ms(), nullptr, &error);
  };
  bool owned = false;
  if (GVariant* reply =
          ask_bus("NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"))) {
    gboolean has_owner = FALSE;
    g_variant_get(reply, "(b)", &has_owner);
    g_variant_unref(reply);
    owned = has_owner;
  }
  clear_error(error);
  if (!owned) {
    // A service the bus lists may still fail to start (its program gone or exiting) or never
    // take its name: only a start that ends with the name owned counts.
    GVariant* started =
        ask_bus("StartServiceByName", g_variant_new("(su)", name, 0u), G_VARIANT_TYPE("(u)"));
    if (!started) {
      if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        clear_error(error);
        return "the session bus did not start " + service + in_time;
      }
      if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) {
        clear_error(error);
        return std::string("the session bus has no Secret Service (") + name +
               "), and none it can start";
      }
      return "the session bus could not start " + service + ": " + error_text();
    }
    g_variant_unref(started);
  }
  // An owner that never answers would hold each call of a lookup for GDBus's 25 s. Any answer
  // counts, an error too: it came from the owner.
  GVariant* pong = g_dbus_connection_call_sync(
      bus.get(), name, "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer", "Ping", nullptr,
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, left_ms(), nullptr, &error);
  if (pong) {
    g_variant_unref(pong);
    return std::nullopt;
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    clear_error(error);
    return service + " gave no answer" + in_time;
  }
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) {
    return service + " went away: " + error_text();
  }
  clear_error(error);
  return std::nullopt;
}

}  // namespace vantrelo
