#include "KeloMacCore/Platform/SecretServiceKeychain.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <limits>
#include <tuple>
#include <memory>
#include <utility>
#include <string_view>
#include <vector>

namespace velmora {

namespace {

// ---- GLib ownership -------------------------------------------------------------------------

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Collects the out-parameter error of one GLib call.
class ErrorSlot {
 public:
  GError** out() { return &raw_; }
  GErrorPtr take() { return GErrorPtr(std::exchange(raw_, nullptr)); }
  ~ErrorSlot() {
    if (raw_) g_error_free(raw_);
  }

 private:
  GError* raw_ = nullptr;
};

// ---- A service proxy that refuses every prompt ----------------------------------------------
// libsecret runs a prompt whenever the service hands one back (an unlock, a new collection, or
// whatever a service decides needs the user). Every prompt goes through these class hooks, so
// overriding them guarantees that none is ever shown, whatever the service does; locked items
// and collections are also refused before any call that could ask.

GQuark refusedPromptQuark() { return g_quark_from_static_string("velmora-keychain-prompt-refused"); }

GVariant* refusePromptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*, GError** error) {
  g_set_error_literal(error, refusedPromptQuark(), 1, "keychain prompt refused");
  return nullptr;
}

void refusePromptAsync(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                       GAsyncReadyCallback callback, gpointer userData) {
  GTask* task = g_task_new(self, nullptr, callback, userData);
  g_task_return_new_error(task, refusedPromptQuark(), 1, "keychain prompt refused");
  g_object_unref(task);
}

GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void noPromptClassInit(gpointer klass, gpointer) {
  auto* serviceClass = static_cast<SecretServiceClass*>(klass);
  serviceClass->prompt_sync = refusePromptSync;
  serviceClass->prompt_async = refusePromptAsync;
  serviceClass->prompt_finish = refusePromptFinish;
}

GType noPromptServiceType() {
  static GType type = [] {
    return g_type_register_static_simple(SECRET_TYPE_SERVICE, "VelmoraNoPromptSecretService",
                                         sizeof(SecretServiceClass), noPromptClassInit, sizeof(SecretService),
                                         nullptr, static_cast<GTypeFlags>(0));
  }();
  return type;
}

const SecretSchema& genericPasswordSchema() {
  static const SecretSchema schema = {
      "ai.zentiq.velmora.GenericPassword",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return schema;
}

// The keychain worker cancels a piece's calls through the thread's current cancellable once its
// deadline passes; a call that is cancelled ends as notAvailable.
GCancellable* callCancellable() { return g_cancellable_get_current(); }

// ---- Errors ---------------------------------------------------------------------------------

// An object that was found a moment ago is gone (another process deleted it). Never returned:
// the step is repeated, and if it keeps happening the service counts as not working.
constexpr KeychainStatus kVanished = std::numeric_limits<KeychainStatus>::min();
constexpr int kVanishedAttempts = 3;

KeychainStatus reported(KeychainStatus status) {
  return status == kVanished ? keychain_status::notAvailable : status;
}
template <class T>
std::expected<T, KeychainStatus> reported(std::expected<T, KeychainStatus> result) {
  if (!result) return std::unexpected(reported(result.error()));
  return result;
}

bool vanished(KeychainStatus status) { return status == kVanished; }
template <class T>
bool vanished(const std::expected<T, KeychainStatus>& result) {
  return !result && result.error() == kVanished;
}

template <class Step>
auto repeatWhileVanished(Step step) {
  auto result = step();
  for (int attempt = 1; attempt < kVanishedAttempts && vanished(result); ++attempt) result = step();
  return reported(std::move(result));
}

KeychainStatus statusForRemoteName(std::string_view name) {
  if (name == "org.freedesktop.Secret.Error.IsLocked") return keychain_status::interactionNotAllowed;
  if (name == "org.freedesktop.Secret.Error.NoSuchObject") return keychain_status::itemNotFound;
  if (name == "org.freedesktop.DBus.Error.AccessDenied") return keychain_status::authFailed;
  if (name == "org.freedesktop.DBus.Error.UnknownObject" || name == "org.freedesktop.DBus.Error.UnknownMethod") {
    return kVanished;
  }
  return keychain_status::notAvailable;
}

KeychainStatus statusFor(const GError* error) {
  if (error == nullptr) return keychain_status::success;
  if (error->domain == refusedPromptQuark()) return keychain_status::interactionNotAllowed;
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED: return keychain_status::interactionNotAllowed;
      case SECRET_ERROR_NO_SUCH_OBJECT: return keychain_status::itemNotFound;
      case SECRET_ERROR_ALREADY_EXISTS: return keychain_status::duplicateItem;
      default: return keychain_status::notAvailable;
    }
  }
  if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    KeychainStatus status = statusForRemoteName(name ? name : "");
    g_free(name);
    return status;
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_ACCESS_DENIED: return keychain_status::authFailed;
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_UNKNOWN_METHOD: return kVanished;
      default: break;
    }
  }
  // No bus address, no bus, no service, a broken connection, a timeout: nothing usable answered.
  return keychain_status::notAvailable;
}

// ---- One connection to the service ----------------------------------------------------------

struct FoundItem {
  GObjectPtr<SecretItem> item;
  bool locked = false;
  guint64 created = 0;
  std::string path;
};

class Session {
 public:
  // Opens a fresh proxy per operation: nothing stale survives a restarted service or bus.
  static std::expected<Session, KeychainStatus> open(const std::string& busName) {
    ErrorSlot error;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, callCancellable(), error.out());
    if (bus == nullptr) return std::unexpected(statusFor(error.take().get()));
    // The shared session connection would otherwise raise SIGTERM in this process if the bus
    // went away; a vanished keychain is an error to report, not a reason to die.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);

    SecretService* service = secret_service_open_sync(noPromptServiceType(), busName.empty() ? nullptr : busName.c_str(),
                                                      SECRET_SERVICE_NONE, callCancellable(), error.out());
    if (service == nullptr) return std::unexpected(statusFor(error.take().get()));
    return Session(GObjectPtr<SecretService>(service));
  }

  // Every item for the key (an item deleted while the search runs makes it start over), usable
  // (unlocked) ones first, then oldest first, then by object
  // path, so that every process picks the same item when a race left two.
  std::expected<std::vector<FoundItem>, KeychainStatus> search(const KeychainItemKey& key, const std::string& group) {
    return repeatWhileVanished([&] { return searchOnce(key, group); });
  }

  std::expected<std::vector<FoundItem>, KeychainStatus> searchOnce(const KeychainItemKey& key,
                                                                   const std::string& group) {
    AttributesPtr attributes = attributesFor(key, group);
    ErrorSlot error;
    GList* list = secret_service_search_sync(service_.get(), &genericPasswordSchema(), attributes.get(),
                                             SECRET_SEARCH_ALL, callCancellable(), error.out());
    if (GErrorPtr failure = error.take()) {
      g_list_free_full(list, g_object_unref);
      return std::unexpected(statusFor(failure.get()));
    }
    std::vector<FoundItem> found;
    for (GList* node = list; node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      FoundItem entry;
      entry.locked = secret_item_get_locked(item);
      entry.created = secret_item_get_created(item);
      entry.path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
      entry.item.reset(item);  // takes the list's reference
      found.push_back(std::move(entry));
    }
    g_list_free(list);
    std::sort(found.begin(), found.end(), [](const FoundItem& a, const FoundItem& b) {
      return std::tie(a.locked, a.created, a.path) < std::tie(b.locked, b.created, b.path);
    });
    return found;
  }

  std::expected<GObjectPtr<SecretCollection>, KeychainStatus> defaultCollection() {
    ErrorSlot error;
    SecretCollection* collection = secret_collection_for_alias_sync(service_.get(), SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, callCancellable(), error.out());
    if (GErrorPtr failure = error.take()) {
      if (collection) g_object_unref(collection);
      return std::unexpected(statusFor(failure.get()));
    }
    // No default collection: making one needs a password prompt.
    if (collection == nullptr) return std::unexpected(keychain_status::interactionNotAllowed);
    return GObjectPtr<SecretCollection>(collection);
  }

  static AttributesPtr attributesFor(const KeychainItemKey& key, const std::string& group) {
    if (group.empty()) {
      return AttributesPtr(secret_attributes_build(&genericPasswordSchema(), "service", key.service.c_str(), "account",
                                                   key.account.c_str(), nullptr));
    }
    return AttributesPtr(secret_attributes_build(&genericPasswordSchema(), "service", key.service.c_str(), "account",
                                                 key.account.c_str(), "accessGroup", group.c_str(), nullptr));
  }

  static SecretValuePtr valueFor(ByteView data) {
    return SecretValuePtr(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                           static_cast<gssize>(data.size()), "application/octet-stream"));
  }

 private:
  explicit Session(GObjectPtr<SecretService> service) : service_(std::move(service)) {}
  GObjectPtr<SecretService> service_;
};

// Attribute values travel as D-Bus strings, which must be UTF-8.
bool isValidKey(const KeychainItemKey& key, const std::string& group) {
  return g_utf8_validate(key.service.data(), static_cast<gssize>(key.service.size()), nullptr) &&
         g_utf8_validate(key.account.data(), static_cast<gssize>(key.account.size()), nullptr) &&
         g_utf8_validate(group.data(), static_cast<gssize>(group.size()), nullptr);
}

std::string labelFor(const KeychainItemKey& key) {
  return key.account.empty() ? key.service : key.service + " (" + key.account + ")";
}

std::expected<SecretBytes, KeychainStatus> copyOnce(const std::string& busName, const KeychainItemKey& key,
                                                    const std::string& group) {
  auto session = Session::open(busName);
  if (!session) return std::unexpected(session.error());
  auto found = session->search(key, group);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::unexpected(keychain_status::itemNotFound);
  FoundItem& chosen = found->front();
  if (chosen.locked) return std::unexpected(keychain_status::interactionNotAllowed);

  ErrorSlot error;
  if (!secret_item_load_secret_sync(chosen.item.get(), callCancellable(), error.out())) {
    return std::unexpected(statusFor(error.take().get()));
  }
  SecretValuePtr value(secret_item_get_secret(chosen.item.get()));
  if (!value) return std::unexpected(keychain_status::interactionNotAllowed);  // locked meanwhile
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  auto view = ByteView(reinterpret_cast<const std::uint8_t*>(bytes), length);
  return SecretBytes(view.begin(), view.end());
}

KeychainStatus updateOnce(const std::string& busName, const KeychainItemKey& key, const std::string& group,
                          ByteView data) {
  auto session = Session::open(busName);
  if (!session) return session.error();
  auto found = session->search(key, group);
  if (!found) return found.error();
  if (found->empty()) return keychain_status::itemNotFound;
  FoundItem& chosen = found->front();
  if (chosen.locked) return keychain_status::interactionNotAllowed;

  SecretValuePtr value = Session::valueFor(data);
  ErrorSlot error;
  if (!secret_item_set_secret_sync(chosen.item.get(), value.get(), callCancellable(), error.out())) {
    return statusFor(error.take().get());
  }
  return keychain_status::success;
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(std::string busName, std::string accessGroup)
    : busName_(std::move(busName)), accessGroup_(std::move(accessGroup)) {}

std::expected<SecretBytes, KeychainStatus> SecretServiceKeychain::copy(const KeychainItemKey& key) {
  if (!isValidKey(key, accessGroup_)) return std::unexpected(keychain_status::invalidParameter);
  return repeatWhileVanished([&] { return copyOnce(busName_, key, accessGroup_); });
}

// libsecret's own store replaces an existing item silently, so an add is a search, then a create
// without replacement. Two processes can both pass the search; each then searches again after
// its create, and one that sees any item besides its own deletes its own and reports
// duplicateItem. The first creator therefore always keeps its item; in the rare case that both
// see each other, both step back and the caller's next attempt creates it afresh.
KeychainStatus SecretServiceKeychain::add(const KeychainItemKey& key, ByteView data) {
  if (!isValidKey(key, accessGroup_)) return keychain_status::invalidParameter;
  auto session = Session::open(busName_);
  if (!session) return session.error();
  auto existing = session->search(key, accessGroup_);
  if (!existing) return existing.error();  // search already repeated a vanished item
  if (!existing->empty()) return keychain_status::duplicateItem;

  auto collection = session->defaultCollection();
  if (!collection) return collection.error();
  if (secret_collection_get_locked(collection->get())) return keychain_status::interactionNotAllowed;

  AttributesPtr attributes = Session::attributesFor(key, accessGroup_);
  SecretValuePtr value = Session::valueFor(data);
  std::string label = labelFor(key);
  ErrorSlot error;
  GObjectPtr<SecretItem> created(secret_item_create_sync(collection->get(), &genericPasswordSchema(), attributes.get(),
                                                         label.c_str(), value.get(), SECRET_ITEM_CREATE_NONE, callCancellable(),
                                                         error.out()));
  if (GErrorPtr failure = error.take()) return reported(statusFor(failure.get()));
  if (!created) return keychain_status::notAvailable;

  std::string ownPath = g_dbus_proxy_get_object_path(G_DBUS_PROXY(created.get()));
  auto after = session->search(key, accessGroup_);
  if (!after) return keychain_status::success;  // ours is stored; the race check could not run
  bool someoneElse = std::any_of(after->begin(), after->end(), [&](const FoundItem& f) { return f.path != ownPath; });
  if (!someoneElse) return keychain_status::success;
  secret_item_delete_sync(created.get(), callCancellable(), nullptr);
  return keychain_status::duplicateItem;
}

KeychainStatus SecretServiceKeychain::update(const KeychainItemKey& key, ByteView data) {
  if (!isValidKey(key, accessGroup_)) return keychain_status::invalidParameter;
  return repeatWhileVanished([&] { return updateOnce(busName_, key, accessGroup_, data); });
}

// Deletes every copy, or none: a locked copy left behind would come back on the next unlock.
KeychainStatus SecretServiceKeychain::remove(const KeychainItemKey& key) {
  if (!isValidKey(key, accessGroup_)) return keychain_status::invalidParameter;
  auto session = Session::open(busName_);
  if (!session) return session.error();
  auto found = session->search(key, accessGroup_);
  if (!found) return found.error();
  if (found->empty()) return keychain_status::itemNotFound;
  if (std::any_of(found->begin(), found->end(), [](const FoundItem& f) { return f.locked; })) {
    return keychain_status::interactionNotAllowed;
  }
  for (FoundItem& entry : *found) {
    ErrorSlot error;
    if (!secret_item_delete_sync(entry.item.get(), callCancellable(), error.out())) {
      KeychainStatus status = statusFor(error.take().get());
      if (status != keychain_status::itemNotFound && status != kVanished) return status;  // gone is fine
    }
  }
  return keychain_status::success;
}

}  // namespace velmora
