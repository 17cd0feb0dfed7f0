#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "KeloMacCore/Admission/KeloIncomingClipboardSelection.hpp"
#include "KeloMacCore/Admission/KeloIncomingFileSelection.hpp"
#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Ports/KeloEngineSeams.hpp"

namespace velmora {

class AppleIncomingContinuation;
class KeloIncomingHost;
struct KeloIncomingState;

// The engine's incoming side: hands each relayed request to the host it belongs to (browser
// viewers, managed relay sessions, gateway-relayed sessions), keeps the three from admitting two
// sessions at once or while the viewer is engaged, and routes the local user's decisions to the
// host holding the prompt. Without a direct host it answers relayed requests "not hosting".
// Lives on the engine's queue.
class KeloHostDispatch {
 public:
  // The direct host as dispatch drives it: the engine's port plus the local user's decisions.
  class DirectHost : public KeloEngineDirectHost {
   public:
    virtual void approve(const UUID& id, bool inputRequested, std::optional<KeloIncomingFileSelection> files,
                         std::optional<KeloIncomingClipboardSelection> clipboard) = 0;
    virtual void reject(const UUID& id) = 0;
    virtual void revokeFiles() = 0;
    virtual void revokeClipboard() = 0;
    // What a shutdown waits to see destroyed once it let go of this host.
    virtual std::weak_ptr<const void> lifetime() const = 0;
  };

  struct Configuration {
    std::shared_ptr<DirectHost> direct{};              // none: this device does not host
    std::shared_ptr<KeloEngineWebHost> web{};          // none without hosting options
    std::shared_ptr<KeloEngineManagedHost> managed{};  // none unless the managed relay hosts
    // Shared with the direct and managed hosts: the approval a reconnecting viewer resumes.
    std::shared_ptr<AppleIncomingContinuation> continuation{};
    // Sends the "not hosting" answer through the current gateway client.
    std::function<void(GatewayEvent)> send{};
    // The engine's incoming-state callback: the end of a browser request dropped without its peer.
    std::function<void(const KeloIncomingState&)> onState{};
    // A host took a request and is now engaged: a pending alias request gives way.
    std::function<void()> engaged{};
    // A host was stopped and let go of; the engine's shutdown waits for it.
    std::function<void(std::weak_ptr<const void>)> released{};
  };

  // The gateway's view of this device when an event arrives.
  struct Registration {
    std::optional<std::string> accessCode;
    bool trusted = false;  // the gateway connection's certificate was verified
  };

  explicit KeloHostDispatch(Configuration configuration);
  // The product's direct host as dispatch drives it.
  static std::shared_ptr<DirectHost> direct(std::shared_ptr<KeloIncomingHost> host);
  // The access code as a number; none for anything but one to ten digits within 32 bits.
  static std::optional<std::uint32_t> accessNumber(const std::optional<std::string>& code);

  // --- gateway traffic
  // True when a host took the event (or it was answered "not hosting"). viewerHeld: the viewer's
  // request negotiates or its recovery waits, so no host may admit another session.
  bool receive(const GatewayEvent& event, bool viewerHeld, const Registration& registration);
  void receive(const ManagedRelayUpdate& update, bool viewerHeld);

  // --- registration changes
  // The gateway assigned this code under this client generation.
  void registered(const std::optional<std::string>& accessCode, std::uint64_t generation);
  // The code changed under the same client: a browser's request ends without its peer told.
  void codeChanged();
  void gatewayLost();
  // Starting or stopping the gateway: every request ends with its peer told.
  void endTellingPeers();
  // Ends the managed relay session, if any, and its resumable approval.
  void endManaged(bool notifyPeer);
  // Forgets the approval a reconnecting viewer could resume: this device starts a viewer session
  // or stops its gateway.
  void clearContinuation();
  // For quitting: the web and direct hosts end without telling their peers and are let go of.
  void shutdown();

  // --- the local user's decisions (the prompt's owner: the web host, the managed host, else the direct host)
  void approve(const UUID& id, bool inputRequested, std::optional<KeloIncomingFileSelection> files,
               std::optional<KeloIncomingClipboardSelection> clipboard);
  void reject(const UUID& id);
  void stopAll();
  void revokeFiles();
  void revokeClipboard();

  // A host holds a request or ticket.
  bool busy() const;
  // As busy(), but the managed host counts only with a prompted or granted session.
  bool holdsRequest() const;

 private:
  bool directBusy() const { return direct_ && direct_->busy(); }
  bool webBusy() const { return web_ && web_->busy(); }
  bool managedBusy() const { return managed_ && managed_->busy(); }
  void dropWebRequest();

  std::shared_ptr<DirectHost> direct_;
  std::shared_ptr<KeloEngineWebHost> web_;
  const std::shared_ptr<KeloEngineManagedHost> managed_;
  const std::shared_ptr<AppleIncomingContinuation> continuation_;
  const std::function<void(GatewayEvent)> send_;
  const std::function<void(const KeloIncomingState&)> onState_;
  const std::function<void()> engaged_;
  const std::function<void(std::weak_ptr<const void>)> released_;
};

}  // namespace velmora
