/*
 * Switches the interaction setting off and back on through a pair of get and set functions,
 * checking each change by reading it back. The header's `withoutInteraction` calls `switchOff`,
 * runs the body, then calls `restore`, holding `lock_` throughout.
 */
#include "KeloMacCore/Platform/MacKeychainExecution.hpp"

namespace velmora {

MacKeychainExecution::InteractionAPI MacKeychainExecution::InteractionAPI::system() {
  // Static, so every API object returned here reads and writes the same flag.
  static std::atomic<bool> allowed{false};
  return {
      .get = [] { return std::pair<KeychainStatus, bool>{keychain_status::success, allowed.load()}; },
      .set =
          [](bool value) {
            allowed.store(value);
            return keychain_status::success;
          },
  };
}

MacKeychainExecution::MacKeychainExecution(InteractionAPI api) : api_(std::move(api)) {}

// One instance for all callers, since `lock_` excludes only those using the same object.
MacKeychainExecution& MacKeychainExecution::shared() {
  static MacKeychainExecution instance(InteractionAPI::system());
  return instance;
}

MacKeychainExecution::SwitchOff MacKeychainExecution::switchOff() {
  SwitchOff result;
  auto [readStatus, allowed] = api_.get();
  if (readStatus != keychain_status::success) {
    result.failure = MacKeychainExecutionError{readStatus};
    return result;  // nothing was changed, nothing to restore
  }
  result.saved = allowed;
  // Marked before the set call, so the caller puts the old value back even when that call or the
  // check after it fails.
  result.mustRestore = true;
  if (KeychainStatus status = api_.set(false); status != keychain_status::success) {
    result.failure = MacKeychainExecutionError{status};
    return result;
  }
  auto [checkStatus, stillAllowed] = api_.get();
  if (checkStatus != keychain_status::success) {
    result.failure = MacKeychainExecutionError{checkStatus};
  } else if (stillAllowed) {
    result.failure = MacKeychainExecutionError{keychain_status::interactionNotAllowed};
  }
  return result;
}

// An error from the set call takes precedence over one from the read. If `saved` is true and both
// calls succeed but the read gives false, the result is interactionNotAllowed, and the flag set
// below makes later calls refuse.
std::optional<MacKeychainExecutionError> MacKeychainExecution::restore(bool saved) {
  KeychainStatus setStatus = api_.set(saved);
  auto [getStatus, now] = api_.get();
  std::optional<MacKeychainExecutionError> failure;
  if (setStatus != keychain_status::success) {
    failure = MacKeychainExecutionError{setStatus};
  } else if (getStatus != keychain_status::success) {
    failure = MacKeychainExecutionError{getStatus};
  } else if (now != saved) {
    failure = MacKeychainExecutionError{keychain_status::interactionNotAllowed};
  }
  if (failure) restorationFailed_.store(true);
  return failure;
}

}  // namespace velmora
