/*
 * Declares the state machine through which the engine hosts one managed relay session, together
 * with the hooks it calls. The engine drives it through the KeloEngineManagedHost overrides, and
 * Configuration carries the way out to the relay control, the resource factory and the state
 * observer. ticket_, session_ and resource_ fill in that order and finish() empties them together,
 * so a held resource implies a session and a held session implies a ticket. Instances must be
 * owned by a shared_ptr, since timers and completions reach the host through weak_from_this().
 */
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "KeloMacCore/Admission/KeloIncomingClipboardSelection.hpp"
#include "KeloMacCore/Admission/KeloIncomingFileSelection.hpp"
#include "KeloMacCore/Admission/KeloIncomingState.hpp"
#include "KeloMacCore/Host/KeloIncomingHostOptions.hpp"
#include "KeloMacCore/Host/KeloIncomingResource.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Ports/KeloEngineSeams.hpp"
#include "KeloMacCore/Routes/ManagedRelayGrant.hpp"

namespace velmora {

class AppleIncomingContinuation;
struct AppleHostResumeRequest;

// The host of managed relay sessions: the gateway's prepare prompt asks the local user (or a valid
// resume proof continues an earlier approval), the approval goes to the relay control, the room
// grant becomes the session's admission and authorization, a resource joins the room, and the
// acknowledgement goes out through the control. Its approval, grant and acknowledgement each have
// a deadline. Lives on the engine's queue; every completion hops back and is checked against the
// generation and the ticket.
class KeloManagedIncomingHost final : public KeloEngineManagedHost,
                                      public std::enable_shared_from_this<KeloManagedIncomingHost> {
 public:
  using Completion = std::function<void(std::error_code)>;
  // The limits run one after another on a single timer: approval from the prompt, grant from the
  // approval, acknowledgement from the accepted grant. With the defaults a session that is never
  // acknowledged ends after at most about 30 + 120 + 20 = 170 seconds.
  struct Timing {
    DispatchDuration approval = std::chrono::seconds(30);
    DispatchDuration grant = std::chrono::seconds(120);
    DispatchDuration acknowledgement = std::chrono::seconds(20);
  };
  struct Configuration {
    DispatchQueue queue{"velmora.apple.viewer.session"};  // the engine's
    // When empty, prompts are closed with unsupportedTransport before a ticket is taken.
    KeloManagedHostPrepare prepare;  // none: every managed session is refused
    // May be empty, unlike approveControl, acknowledge and closeControl, which are called without
    // a test.
    std::function<void(const KeloIncomingState&)> onState;
    std::function<void(UUID, bool inputRequested, Completion)> approveControl;
    std::function<void(ManagedRelayHostSession, Completion)> acknowledge;
    // Receives no failure when the session had already reached listening or active.
    std::function<void(UUID, std::optional<KeloIncomingFailure>)> closeControl;
    // May be null: sessions then run without resume support, and a request that carries a proof is
    // rejected.
    std::shared_ptr<AppleIncomingContinuation> continuation;
    // The answer must name the same prompt. No request at all ends the ticket with authFailed,
    // while a request without proof leads to the user being asked.
    std::function<void(UUID, std::function<void(std::optional<AppleHostResumeRequest>)>)> lookupContinuation;
    // Default: the grant's host session (admission and authorization).
    std::function<std::expected<ManagedRelayHostSession, std::error_code>(ManagedRelayGrant&)> consume;
    Timing timing;
  };

  static std::shared_ptr<KeloManagedIncomingHost> make(Configuration configuration);
  ~KeloManagedIncomingHost() override;

  // KeloEngineManagedHost
  void receive(const ManagedRelayUpdate& update, bool otherBusy) override;
  void finish(bool notifyPeer, bool preserveContinuation) override { finish(std::nullopt, notifyPeer, preserveContinuation); }
  bool busy() const override { return ticket_.has_value(); }
  bool holdsTicket() const override { return ticket_.has_value(); }

  bool owns(const UUID& id) const override { return ticket_ && ticket_->id == id; }
  // Names a prompt only while the user's answer is awaited, not during the continuation lookup or
  // after approval.
  std::optional<UUID> waitingPrompt() const override {
    if (!ticket_ || phase_.kind != KeloIncomingState::Case::awaitingApproval) return std::nullopt;
    return ticket_->id;
  }
  // The engine's entry point is a manual approval, hence resuming is false and earlier withdrawals
  // are reset.
  void approve(const UUID& id, bool inputRequested, std::optional<KeloIncomingFileSelection> files,
               std::optional<KeloIncomingClipboardSelection> clipboard) override {
    approve(id, inputRequested, std::move(files), std::move(clipboard), false);
  }
  void approve(const UUID& id, bool inputRequested, std::optional<KeloIncomingFileSelection> files,
               std::optional<KeloIncomingClipboardSelection> clipboard, bool resuming);
  void reject(const UUID& id) override;
  void revokeFiles() override;
  void revokeClipboard() override;
  void finish(std::optional<KeloIncomingFailure> failure, bool notifyPeer, bool preserveContinuation);

  // Use make() instead: it fills in the default consume and gives the shared ownership that
  // weak_from_this() relies on.
  explicit KeloManagedIncomingHost(Configuration configuration);

 private:
  KeloIncomingPrompt ticketPrompt() const;
  void publish(KeloIncomingState state);
  void deadline(DispatchDuration after, KeloIncomingFailure failure);
  void withdrawn(void (KeloIncomingAuthorization::*revoke)());
  void cancelTimer();
  void prepared(const ManagedRelayPrompt& prompt, bool otherBusy);
  void granted(const std::shared_ptr<ManagedRelayGrant>& grant);
  void lookedUp(std::uint64_t generation, const ManagedRelayPrompt& prompt, std::optional<AppleHostResumeRequest> request);
  void resourceReady(std::uint64_t generation, const UUID& id,
                     const std::shared_ptr<KeloIncomingAuthorization>& authorization,
                     std::expected<std::shared_ptr<KeloIncomingResource>, KeloIncomingFailure> result);
  void resourceActivity(std::uint64_t generation, const std::shared_ptr<KeloIncomingResource>& resource,
                        const KeloIncomingActivity& activity);
  void resourceEnded(std::uint64_t generation, const std::shared_ptr<KeloIncomingResource>& resource,
                     KeloIncomingFailure failure);
  // Wraps a completion so that its body runs on the engine's queue with the host as first
  // argument. The body still has to compare the generation it captured, because the host may have
  // moved on to another ticket.
  template <class Body>
  auto hop(Body body) {
    return hopTo(weak_from_this(), config_.queue, std::move(body));
  }

  Configuration config_;
  std::optional<ManagedRelayPrompt> ticket_;
  std::optional<ManagedRelayHostSession> session_;
  std::shared_ptr<KeloIncomingResource> resource_;
  // Stays at ended after finish() until the next prompt is looked up, so ticket_, not this, tells
  // whether the host is busy.
  KeloIncomingState phase_ = KeloIncomingState::idle();
  // Changes when a prompt is taken and again when it finishes, so work captured under an older
  // value is recognised as stale even if the same prompt id returns.
  std::uint64_t generation_ = 0;
  // Survives finish(), so a repeated ready update for the current epoch does not disturb a later
  // session.
  std::optional<std::uint64_t> epoch_;
  std::unique_ptr<DispatchTimer> timer_;
  std::optional<KeloIncomingFileSelection> selectedFiles_;
  std::optional<KeloIncomingClipboardSelection> selectedClipboard_;
  // These flags record withdrawals that may precede the authorization; a manual approval and
  // finish() reset them.
  bool filesWithdrawn_ = false;
  bool clipboardWithdrawn_ = false;
};

}  // namespace velmora
