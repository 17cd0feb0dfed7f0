#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "KeloMacCore/Platform/Keychain.hpp"

namespace velmora {

struct MacKeychainExecutionError {
  KeychainStatus status;

  friend bool operator==(const MacKeychainExecutionError&, const MacKeychainExecutionError&) = default;
};

// The one process-wide gate for keychain work that must never prompt. It switches the keychain's
// user-interaction setting off around each piece of work, restores it afterwards, and lets only
// one piece of work run at a time: a concurrent caller fails at once with interactionNotAllowed
// instead of waiting. A failed restore poisons the guard for the rest of the process.
class MacKeychainExecution {
 public:
  struct InteractionAPI {
    // Status and whether user interaction is currently allowed.
    std::function<std::pair<KeychainStatus, bool>()> get;
    std::function<KeychainStatus(bool allowed)> set;

    // The keychain layer's own setting. The Secret Service layer never lets the service prompt,
    // whatever this says; the setting is kept so that the switch-and-restore protocol holds.
    static InteractionAPI system();
  };

  explicit MacKeychainExecution(InteractionAPI api);
  MacKeychainExecution(const MacKeychainExecution&) = delete;
  MacKeychainExecution& operator=(const MacKeychainExecution&) = delete;

  static MacKeychainExecution& shared();

  // Runs `body` once with interaction switched off and returns its result. The guard's own
  // failures (busy, poisoned, setting not switched or not restored) come back as the error; a
  // restore failure discards the body's result. An exception from `body` is passed on after the
  // setting has been restored.
  template <class Body>
  auto withoutInteraction(Body&& body) -> std::expected<std::invoke_result_t<Body&>, MacKeychainExecutionError>;

  // Runs `body` under the same lock without touching the setting (identity load-or-create).
  template <class Body>
  auto withLock(Body&& body) -> std::expected<std::invoke_result_t<Body&>, MacKeychainExecutionError>;

  bool restorationFailed() const { return restorationFailed_.load(); }

 private:
  struct SwitchOff {
    std::optional<MacKeychainExecutionError> failure;
    bool mustRestore = false;
    bool saved = false;
  };
  SwitchOff switchOff();
  std::optional<MacKeychainExecutionError> restore(bool saved);

  template <class R, class Body>
  static std::expected<R, MacKeychainExecutionError> invoke(Body& body);

  std::mutex lock_;
  InteractionAPI api_;
  std::atomic<bool> restorationFailed_{false};
};

// GCC 12 reports the unused inner storage of a nested std::expected (a body that returns one)
// as maybe-uninitialized when the outer one holds the guard's error.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

template <class R, class Body>
std::expected<R, MacKeychainExecutionError> MacKeychainExecution::invoke(Body& body) {
  if constexpr (std::is_void_v<R>) {
    body();
    return {};
  } else {
    return body();
  }
}

template <class Body>
auto MacKeychainExecution::withoutInteraction(Body&& body)
    -> std::expected<std::invoke_result_t<Body&>, MacKeychainExecutionError> {
  using R = std::invoke_result_t<Body&>;
  const MacKeychainExecutionError refused{keychain_status::interactionNotAllowed};
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock() || restorationFailed_.load()) return std::unexpected(refused);

  SwitchOff off = switchOff();
  if (off.failure) {
    if (off.mustRestore) {
      if (auto failed = restore(off.saved)) return std::unexpected(*failed);
    }
    return std::unexpected(*off.failure);
  }

  auto outcome = [&] {
    try {
      return invoke<R>(body);
    } catch (...) {
      restore(off.saved);
      throw;
    }
  }();
  if (auto failed = restore(off.saved)) return std::unexpected(*failed);
  return outcome;
}

template <class Body>
auto MacKeychainExecution::withLock(Body&& body)
    -> std::expected<std::invoke_result_t<Body&>, MacKeychainExecutionError> {
  using R = std::invoke_result_t<Body&>;
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock() || restorationFailed_.load()) {
    return std::unexpected(MacKeychainExecutionError{keychain_status::interactionNotAllowed});
  }
  return invoke<R>(body);
}

#pragma GCC diagnostic pop

}  // namespace velmora
