/*
 * Offers a gateway event to the web host first and then to the direct host, telling the one it
 * asks whether another party is occupied; the first to take it ends the search. Managed relay
 * updates come in through their own overload. A usable access code sets the scope of the shared
 * continuation before the direct host registers it. The local user's decisions look for the
 * prompt's owner in the order web, managed, direct. The continuation must not be null, since it is
 * used without a check, while hosts and callbacks may be absent.
 */
#include "KeloMacCore/Engine/KeloHostDispatch.hpp"

#include <utility>

#include "KeloMacCore/Admission/AppleIncomingContinuation.hpp"
#include "KeloMacCore/Admission/KeloIncomingState.hpp"
#include "KeloMacCore/Engine/KeloViewerMessages.hpp"
#include "KeloMacCore/Host/KeloIncomingHost.hpp"

namespace velmora {

namespace {

// Forwards to the concrete host it co-owns and keeps no state of its own. The port's reject()
// carries no reason, so the local user's refusal becomes KeloIncomingFailure::rejected here.
class IncomingHostPort final : public KeloHostDispatch::DirectHost {
 public:
  explicit IncomingHostPort(std::shared_ptr<KeloIncomingHost> host) : host_(std::move(host)) {}

  bool receive(const GatewayEvent& event, bool viewerBusy, MakeWay waiting) override {
    return host_->receive(event, viewerBusy, std::move(waiting));
  }
  void registerCode(std::uint32_t code, std::uint64_t epoch) override { host_->registerCode(code, epoch); }
  void unregister() override { host_->unregister(); }
  void reset(bool notifyPeer) override { host_->reset(notifyPeer); }
  bool busy() const override { return host_->busy(); }
  void approve(const UUID& id, bool inputRequested, std::optional<KeloIncomingFileSelection> files,
               std::optional<KeloIncomingClipboardSelection> clipboard) override {
    host_->approve(id, inputRequested, std::move(files), std::move(clipboard), false);
  }
  void reject(const UUID& id) override { host_->reject(id, KeloIncomingFailure::rejected); }
  void revokeFiles() override { host_->revokeFiles(); }
  void revokeClipboard() override { host_->revokeClipboard(); }
  // Points at the wrapped host, not at this adapter: the adapter can go while something else still
  // holds the host, and a shutdown has to wait for the host.
  std::weak_ptr<const void> lifetime() const override { return host_; }

 private:
  const std::shared_ptr<KeloIncomingHost> host_;
};

}  // namespace

KeloHostDispatch::KeloHostDispatch(Configuration configuration)
    : direct_(std::move(configuration.direct)),
      web_(std::move(configuration.web)),
      managed_(std::move(configuration.managed)),
      continuation_(std::move(configuration.continuation)),
      send_(std::move(configuration.send)),
      onState_(std::move(configuration.onState)),
      engaged_(std::move(configuration.engaged)),
      released_(std::move(configuration.released)) {}

std::shared_ptr<KeloHostDispatch::DirectHost> KeloHostDispatch::direct(std::shared_ptr<KeloIncomingHost> host) {
  // Null stays null instead of becoming an adapter around nothing, so receive() sees that there is
  // no direct host.
  if (!host) return nullptr;
  return std::make_shared<IncomingHostPort>(std::move(host));
}

std::optional<std::uint32_t> KeloHostDispatch::accessNumber(const std::optional<std::string>& code) {
  // Ten digits at most keep the sum far below 64-bit overflow; the 32-bit limit needs the later
  // test. "4294967295" passes, while "4294967296" has ten digits too but is refused. Leading zeros
  // are accepted, so "0042" gives 42.
  if (!code || code->empty() || code->size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *code) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFF'FFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// ---------------------------------------------------------------- gateway traffic

bool KeloHostDispatch::receive(const GatewayEvent& event, bool viewerHeld, const Registration& registration) {
  if (web_) {
    // For the web host a direct or managed request counts as busy even while it only waits for a
    // prompt; making way is offered to the direct host alone.
    const bool otherBusy = viewerHeld || directBusy() || managedBusy();
    if (web_->receive(event, accessNumber(registration.accessCode), registration.trusted, otherBusy)) {
      if (web_->busy() && engaged_) engaged_();
      return true;
    }
  }
  if (direct_) {
    // A browser's or managed request that only waits for the local user makes way for a verified
    // password, as the direct host's own does.
    const auto webWaiting = web_ ? web_->waitingPrompt() : std::nullopt;
    const auto managedWaiting = managed_ ? managed_->waitingPrompt() : std::nullopt;
    // A host at its prompt is left out of busy and put into the callback below. With the web host
    // prompting and nothing else held, busy is false and the callback is set; once that browser is
    // admitted, busy is true and there is no callback.
    const bool busy = viewerHeld || (webBusy() && !webWaiting) || (managedBusy() && !managedWaiting);
    KeloEngineDirectHost::MakeWay waiting;
    if (webWaiting || managedWaiting) {
      // The ids are fixed now, so a call rejects the prompts seen here and not a later one. The
      // callback holds a plain this and must not outlive the dispatch.
      waiting = [this, webWaiting, managedWaiting] {
        if (webWaiting) web_->reject(*webWaiting);
        if (managedWaiting) managed_->reject(*managedWaiting);
      };
    }
    if (direct_->receive(event, busy, std::move(waiting))) {
      if (direct_->busy() && engaged_) engaged_();
      return true;
    }
  } else if (!managed_ && registration.accessCode) {
    // Reached only with neither a direct nor a managed host; a code must be registered, as the
    // reply is built from it.
    if (auto reply = KeloViewerMessages::notHostingReply(event, *registration.accessCode)) {
      if (send_) send_(std::move(*reply));
      return true;
    }
  }
  return false;
}

void KeloHostDispatch::receive(const ManagedRelayUpdate& update, bool viewerHeld) {
  if (!managed_) return;
  managed_->receive(update, viewerHeld || directBusy() || webBusy());
  if (managed_->holdsTicket() && engaged_) engaged_();
}

// ---------------------------------------------------------------- registration changes

void KeloHostDispatch::registered(const std::optional<std::string>& accessCode, std::uint64_t generation) {
  const auto code = accessNumber(accessCode);
  // An unusable code returns before anything changes, so the earlier scope and registration stay
  // in force.
  if (!code) return;
  continuation_->setScope(*code, generation);
  if (direct_) direct_->registerCode(*code, generation);
}

void KeloHostDispatch::dropWebRequest() {
  if (!webBusy()) return;
  web_->clearRequest();
  if (onState_) onState_(KeloIncomingState::ended(std::nullopt));
}

void KeloHostDispatch::codeChanged() { dropWebRequest(); }

void KeloHostDispatch::gatewayLost() {
  endManaged(false);
  dropWebRequest();
  if (direct_) direct_->unregister();
}

void KeloHostDispatch::endTellingPeers() {
  if (web_) web_->reset(true);
  if (direct_) {
    direct_->reset(true);
    direct_->unregister();
  }
}

void KeloHostDispatch::endManaged(bool notifyPeer) {
  if (!managed_) return;
  // Cleared even when no session is busy, or a reconnecting viewer could still resume the
  // approval.
  continuation_->clear();
  if (managed_->busy()) managed_->finish(notifyPeer, false);
}

void KeloHostDispatch::clearContinuation() { continuation_->clear(); }

void KeloHostDispatch::shutdown() {
  // The member is emptied before the host is reset, so a callback during the reset finds no host
  // here, and a second shutdown does nothing.
  if (auto web = std::exchange(web_, nullptr)) web->reset(false);
  if (auto host = std::exchange(direct_, nullptr)) {
    host->reset(false);
    host->unregister();
    // The local pointer still holds the host during this call, so the weak pointer has not expired
    // because of the dispatch; its share goes at the end of the block.
    if (released_) released_(host->lifetime());
  }
}

// ---------------------------------------------------------------- the local user's decisions

// A browser only watches: the input, folder and clipboard choices do not reach it.
void KeloHostDispatch::approve(const UUID& id, bool inputRequested, std::optional<KeloIncomingFileSelection> files,
                               std::optional<KeloIncomingClipboardSelection> clipboard) {
  if (web_ && web_->owns(id)) return web_->approve(id);
  if (managed_ && managed_->owns(id)) return managed_->approve(id, inputRequested, std::move(files), std::move(clipboard));
  // The direct host is not asked whether it owns the id: it receives any id the other two do not
  // claim.
  if (direct_) direct_->approve(id, inputRequested, std::move(files), std::move(clipboard));
}

void KeloHostDispatch::reject(const UUID& id) {
  if (web_ && web_->owns(id)) return web_->reject(id);
  if (managed_ && managed_->owns(id)) return managed_->reject(id);
  if (direct_) direct_->reject(id);
}

void KeloHostDispatch::stopAll() {
  // Unlike endTellingPeers(), this leaves the direct host registered, so it ends the sessions
  // without giving up the code.
  if (web_) web_->reset(true);
  endManaged(true);
  if (direct_) direct_->reset(true);
}

void KeloHostDispatch::revokeFiles() {
  if (managedBusy()) managed_->revokeFiles();
  if (direct_) direct_->revokeFiles();
}

void KeloHostDispatch::revokeClipboard() {
  if (managedBusy()) managed_->revokeClipboard();
  if (direct_) direct_->revokeClipboard();
}

bool KeloHostDispatch::busy() const { return directBusy() || webBusy() || managedBusy(); }

bool KeloHostDispatch::holdsRequest() const {
  return directBusy() || webBusy() || (managed_ && managed_->holdsTicket());
}

}  // namespace velmora
