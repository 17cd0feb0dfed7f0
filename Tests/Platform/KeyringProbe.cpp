// Runs one keychain call in its own process, as the keyring tests' session user, and prints the
// outcome on one line. Also locks the default collection the way a user's desktop would.
#include <libsecret/secret.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Devices/PeerPasswordStore.hpp"
#include "KeloMacCore/Gateway/UserKeychainDeviceIdentityStore.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/MacKeychainExecution.hpp"
#include "KeloMacCore/Platform/SecretServiceKeychain.hpp"

namespace {

using velmora::Bytes;
using velmora::KeychainItemKey;

// Goes to stderr with exit code 2, which leaves stdout to the outcome line. Code 1 is used when
// the default collection or an item search cannot be had; a keychain call that fails still exits 0
// and reports its status in the printed line.
int usage() {
  std::fprintf(stderr,
               "usage: velmora-keyring-probe copy|cancelled-copy|remove SERVICE ACCOUNT\n"
               "       velmora-keyring-probe add|update SERVICE ACCOUNT HEX\n"
               "       velmora-keyring-probe lock|locked\n"
               "       velmora-keyring-probe identity|existing [--require-existing-identity]\n"
               "       velmora-keyring-probe peer-read|peer-remove HOST PORT INSTALL-ID OWN PEER\n"
               "       velmora-keyring-probe peer-write HOST PORT INSTALL-ID OWN PEER HEX\n"
               "       velmora-keyring-probe items SERVICE\n");
  return 2;
}

// The default collection: lock it (lock) or report whether it is locked (locked).
int defaultCollection(bool lock) {
  // One error serves both lookups because the second runs only if the first gave a service, so it
  // never receives an error that is already set.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  SecretCollection* collection =
      service ? secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                                 &error)
              : nullptr;
  // A missing default alias gives a null collection without an error, hence the fallback text.
  if (collection == nullptr) {
    std::printf("error=%s\n", error ? error->message : "no default collection");
    return 1;
  }
  // Both branches print "locked=", with different meanings: here it is the number of objects the
  // service locked, below it is the collection's state as 0 or 1.
  if (lock) {
    GList* objects = g_list_append(nullptr, collection);
    gint count = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    // Frees only the list node. The list took no reference of its own, and the collection is
    // released once, further down.
    g_list_free(objects);
    std::printf("locked=%d\n", count);
  } else {
    std::printf("locked=%d\n", secret_collection_get_locked(collection) ? 1 : 0);
  }
  g_object_unref(collection);
  g_object_unref(service);
  return 0;
}

// The application's identity store, exactly as the application builds it. The identity is a
// throw-away one in the test's private keyring, so printing it is fine here.
int identity(bool existing) {
  velmora::UserKeychainDeviceIdentityStore store{std::string(velmora::kDeviceIdentityService),
                                                 std::string(velmora::kDeviceIdentityAccount)};
  auto result = existing ? store.loadExisting() : store.loadOrCreate();
  if (result) {
    std::printf("identity=%s %s %s\n", result->deviceID.c_str(), result->installID.c_str(), result->deviceSeed.c_str());
  } else {
    // Kind and status are printed as plain numbers, so reordering the error enum would change this
    // output.
    std::printf("error=%d status=%d\n", static_cast<int>(result.error().kind), result.error().status);
  }
  return 0;
}

// How many items of `service` any collection holds, locked ones included.
int countItems(const std::string& service) {
  // DONT_MATCH_NAME makes the search go by the attributes alone, so items stored under another
  // schema name count too. The entry with a null name ends the attribute list.
  static const SecretSchema schema = {
      "ai.zentiq.velmora.GenericPassword",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  GError* error = nullptr;
  SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  GHashTable* attributes = secret_attributes_build(&schema, "service", service.c_str(), nullptr);
  // Without SECRET_SEARCH_ALL the search would return at most one item. No unlock flag is passed,
  // so locked items are counted as they are and no prompt is raised.
  GList* items = secrets ? secret_service_search_sync(secrets, &schema, attributes, SECRET_SEARCH_ALL, nullptr, &error)
                         : nullptr;
  g_hash_table_unref(attributes);
  // The error decides, not the list: an empty GList is a null pointer, so null also stands for a
  // successful search that prints items=0. If connecting failed, the search was skipped and the
  // error is from the connection.
  if (error != nullptr) {
    std::printf("error=%s\n", error->message);
    g_error_free(error);
    if (secrets) g_object_unref(secrets);
    return 1;
  }
  std::printf("items=%u\n", g_list_length(items));
  // Unlike g_list_free, this also drops the reference held on each item.
  g_list_free_full(items, g_object_unref);
  g_object_unref(secrets);
  return 0;
}

// The saved peer password store, exactly as the application builds it. The values are the test's
// own throw-away passwords, so printing them is fine here.
int peerPassword(const std::vector<std::string>& args) {
  // The command is args[0] and the five address parts follow it, making six. Writing needs the hex
  // data as a seventh, which is checked only once reading and removing have been dealt with.
  if (args.size() < 6) return usage();
  const auto port = std::stoul(args[2]);
  auto address =
      velmora::PeerPasswordAddress::make({args[1], static_cast<std::uint16_t>(port)}, args[3], args[4], args[5]);
  if (!address) return usage();
  velmora::KeychainPeerPasswordStore store({std::make_shared<velmora::SecretServiceKeychain>(),
                                            &velmora::MacKeychainExecution::shared(), std::nullopt,
                                            velmora::KeychainPeerPasswordStore::processIsPrivileged()});
  // Returns 0 so that callers can return its result directly: a refused store call is an outcome
  // to print, not a failure of the probe.
  const auto failed = [](const velmora::PeerPasswordError& error) {
    std::printf("error=%d status=%d\n", static_cast<int>(error.kind), error.status);
    return 0;
  };
  if (args[0] == "peer-read") {
    auto value = store.read(*address);
    // Two layers are unwrapped in turn: this test asks whether the call worked, the next whether a
    // password was stored. An absent password is therefore not reported as an error.
    if (!value) return failed(value.error());
    if (!*value) {
      std::printf("absent\n");
    } else {
      std::printf("data=%s\n", velmora::hexEncode(**value).c_str());
    }
    return 0;
  }
  if (args[0] == "peer-remove") {
    auto removed = store.remove(*address);
    if (!removed) return failed(removed.error());
    std::printf("ok\n");
    return 0;
  }
  if (args.size() < 7) return usage();
  auto data = velmora::hexDecode(args[6]);
  if (!data) return usage();
  auto written = store.write(*data, *address);
  if (!written) return failed(written.error());
  std::printf("ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Declared first so that it is destroyed last, after the keychain objects created further down.
  velmora::DispatchRuntime runtime;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string& command = args[0];
  // Commands with fewer than two operands have to be handled before the check for three arguments,
  // which would turn them away. The peer commands go early as well, because they count their own
  // arguments.
  if (command == "lock" || command == "locked") return defaultCollection(command == "lock");
  if (command == "identity" || command == "existing") return identity(command == "existing");
  if (command.starts_with("peer-")) return peerPassword(args);
  // With any other number of arguments the command matches nothing below and ends in the usage
  // text.
  if (command == "items" && args.size() == 2) return countItems(args[1]);
  if (args.size() < 3) return usage();

  // The items of one access group only, when the environment names one.
  const char* group = std::getenv("VELMORA_PROBE_ACCESS_GROUP");
  // getenv gives null for an unset variable, so an empty string is passed in its place.
  velmora::SecretServiceKeychain keychain("", group ? group : "");
  KeychainItemKey key{args[1], args[2]};
  if (command == "copy" || command == "cancelled-copy") {
    // As the keychain worker leaves it once a piece's deadline has passed.
    GCancellable* cancelled = g_cancellable_new();
    // Cancelled before it becomes current, so the copy meets the cancellation from its start and
    // the result does not depend on timing. A plain copy creates the same object but never pushes
    // it, and so runs unaffected.
    g_cancellable_cancel(cancelled);
    if (command == "cancelled-copy") g_cancellable_push_current(cancelled);
    auto data = keychain.copy(key);
    // Push and pop must pair up on the same thread with the same object, and the pop comes before
    // the reference is given up.
    if (command == "cancelled-copy") g_cancellable_pop_current(cancelled);
    g_object_unref(cancelled);
    // The data is blank both for a failure and for an empty secret, so the status has to be read
    // first: 0 means the copy succeeded.
    std::printf("status=%d data=%s\n", data ? 0 : data.error(), data ? velmora::hexEncode(*data).c_str() : "");
    return 0;
  }
  if (command == "remove") {
    std::printf("status=%d\n", keychain.remove(key));
    return 0;
  }
  if (args.size() < 4) return usage();
  // Decoded before either command runs, so bad hex ends in the usage text without touching the
  // keyring.
  auto data = velmora::hexDecode(args[3]);
  if (!data) return usage();
  if (command == "add") {
    std::printf("status=%d\n", keychain.add(key, *data));
    return 0;
  }
  if (command == "update") {
    std::printf("status=%d\n", keychain.update(key, *data));
    return 0;
  }
  return usage();
}
