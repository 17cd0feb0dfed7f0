/*
 * Gives the holder access to a clipboard service it does not own, checking the grant and the
 * service again on each use. A received snapshot is stamped with this session and must come back
 * to the same session to be consumed.
 */
#include "KeloMacCore/Admission/KeloIncomingClipboardSession.hpp"

#include "KeloMacCore/Admission/KeloIncomingClipboardGrant.hpp"

namespace velmora {

KeloIncomingClipboardSession::KeloIncomingClipboardSession(const KeloIncomingPrompt& prompt,
                                                           std::weak_ptr<KeloIncomingClipboardGrant> grant,
                                                           std::weak_ptr<PSCClipboardHostService> service)
    : prompt_(prompt), grant_(std::move(grant)), service_(std::move(service)) {}

std::shared_ptr<PSCClipboardHostService> KeloIncomingClipboardSession::usableService() const {
  const auto grant = grant_.lock();
  if (!grant || !grant->valid()) return nullptr;
  auto service = service_.lock();
  if (!service || !service->active()) return nullptr;
  // The returned pointer keeps the service alive during the caller's use, though it may still be
  // revoked meanwhile.
  return service;
}

bool KeloIncomingClipboardSession::available() const { return usableService() != nullptr; }

bool KeloIncomingClipboardSession::send(const PSCClipboardWire::Content& content,
                                        std::function<void(bool)> completion) {
  const auto service = usableService();
  // Without a usable service the completion is never called; the false result is the only signal.
  return service && service->send(content, std::move(completion));
}

std::optional<KeloIncomingClipboardSession::Snapshot> KeloIncomingClipboardSession::receivedSnapshot() {
  const auto service = usableService();
  if (!service) return std::nullopt;
  auto value = service->receivedSnapshot();
  if (!value) return std::nullopt;
  return Snapshot{weak_from_this(), std::move(value)};
}

std::expected<void, PSCDataError> KeloIncomingClipboardSession::consume(
    const Snapshot& snapshot, const PSCClipboardHostService::Submit& submit) {
  // Owners are compared by identity, so a snapshot from another session, or from one already
  // destroyed, is stale.
  if (snapshot.owner.lock().get() != this || !available()) return std::unexpected(PSCDataError::stale);
  // available() has dropped its own reference, so the service may have gone since.
  const auto service = service_.lock();
  if (!service) return std::unexpected(PSCDataError::stale);
  return service->consume(snapshot.value, submit);
}

void KeloIncomingClipboardSession::revoke() {
  if (const auto grant = grant_.lock()) grant->revoke();
}

std::string KeloIncomingClipboardSession::description() const {
  return "KeloIncomingClipboardSession(prompt: " + prompt_.id.string() + ", content: <redacted>)";
}

}  // namespace velmora
