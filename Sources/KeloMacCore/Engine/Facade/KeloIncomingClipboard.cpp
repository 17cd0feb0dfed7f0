/*
 * Forwards the application's clipboard calls to one shared session, and gives a fixed answer
 * itself when it holds none.
 */
#include "KeloMacCore/Engine/Facade/KeloIncomingClipboard.hpp"

#include <utility>

#include "KeloMacCore/Admission/KeloIncomingClipboardSession.hpp"

namespace velmora {

// Defined here so that the header can do with a forward declaration of the session.
struct KeloIncomingClipboard::Received::Held {
  KeloIncomingClipboardSession::Snapshot snapshot;
};

KeloIncomingClipboard::KeloIncomingClipboard(std::shared_ptr<KeloIncomingClipboardSession> session)
    : session_(std::move(session)) {}

KeloIncomingPrompt KeloIncomingClipboard::prompt() const { return session_ ? session_->prompt() : KeloIncomingPrompt{}; }

bool KeloIncomingClipboard::available() const { return session_ && session_->available(); }

std::optional<KeloIncomingClipboard::Received> KeloIncomingClipboard::received() const {
  if (!session_) return std::nullopt;
  auto snapshot = session_->receivedSnapshot();
  if (!snapshot) return std::nullopt;
  // The snapshot moves into a shared constant, so copies of a Received refer to the same one, and
  // apply() can hand exactly that one back to the session.
  return Received(std::make_shared<const Received::Held>(Received::Held{std::move(*snapshot)}));
}

std::expected<void, PSCDataError> KeloIncomingClipboard::apply(const Received& received, const Submit& submit) const {
  if (!session_) return std::unexpected(PSCDataError::stale);
  return session_->consume(received.held().snapshot, submit);
}

bool KeloIncomingClipboard::send(const PSCClipboardContent& content, std::function<void(bool)> completion) const {
  // Without a session this is false and `completion` is dropped uncalled, as with a refusal.
  return session_ && session_->send(content, std::move(completion));
}

void KeloIncomingClipboard::stop() const {
  if (session_) session_->revoke();
}

}  // namespace velmora
