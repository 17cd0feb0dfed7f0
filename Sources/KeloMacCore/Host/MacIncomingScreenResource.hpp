#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KeloMacCore/Files/PSCFileHostService.hpp"
#include "KeloMacCore/Host/HostTransportGrants.hpp"
#include "KeloMacCore/Host/KeloHostMediaTransport.hpp"
#include "KeloMacCore/Host/HostLineRelay.hpp"
#include "KeloMacCore/Host/KeloIncomingHostOptions.hpp"
#include "KeloMacCore/Host/KeloIncomingResource.hpp"
#include "KeloMacCore/Input/MacApprovedInputBridge.hpp"
#include "KeloMacCore/Media/AppleHostVideoPipeline.hpp"
#include "KeloMacCore/Platform/Clock.hpp"

namespace velmora {

class KeloIncomingAuthorization;
class UnifiedRelayHostAdmission;
struct ManagedRelayHostSession;
class AppleHostDisplayCatalog;
class X11HostDisplay;

// How a resource reaches this machine; the defaults are the real display, network and transport.
struct MacIncomingScreenResourceOptions {
  // A managed relay session's granted room: its admission and the node's host name.
  struct ManagedRoom {
    std::shared_ptr<UnifiedRelayHostAdmission> admission;
    std::string nodeHost;
  };
  // What the transport factory is given besides the callbacks.
  struct TransportSetup {
    std::shared_ptr<KeloIncomingAuthorization> permit;
    std::string address;
    const AppleHostDisplayCatalog* displays = nullptr;
    std::optional<TCPPunchObservationEndpoint> punchObserver;
    std::optional<HostLineRelayEndpoint> legacyRelay;
    std::shared_ptr<HostTransportClipboardAccess> clipboardAccess;  // present when clipboard was granted
    std::shared_ptr<HostTransportFileAccess> fileAccess;  // present when a folder was granted
    std::chrono::duration<double> lease{30};
    std::chrono::duration<double> handshake{5};
    std::optional<ManagedRoom> managedRoom = {};  // route R with a grant
  };
  using TransportFactory = std::function<std::expected<std::shared_ptr<KeloHostMediaTransport>, KeloIncomingFailure>(
      const TransportSetup& setup, KeloHostMediaTransportCallbacks callbacks)>;

  std::string display;  // X display; empty: $DISPLAY
  // The held display on whose thread preparations ask the X server. The hooks open one that lives
  // as long as they do; a lone prepare without one opens its own.
  std::shared_ptr<X11HostDisplay> hostDisplay;
  // The line relay relayed sessions without a grant register their room on; none: such sessions
  // are refused with `unsupported_transport`.
  std::optional<HostLineRelayEndpoint> legacyRelay;
  // The managed relay nodes' port; tests move it, since the node's own port cannot be bound.
  std::uint16_t relayNodePort = 43443;
  // Where route D listens; by default this machine's primary IPv4 address. An empty text stands
  // for "no address found".
  std::optional<std::string> listenAddress;
  // The two permission probes; by default the X server is asked. Called on the display's thread
  // (and screen access on the capture's queue), never on the caller's.
  std::function<bool()> screenAccess;
  std::function<bool()> accessibility;
  // Transport limits tests shorten; the clock must outlive every resource.
  std::chrono::milliseconds transportTick{50};
  const Clock* clock = nullptr;
  MacApprovedInputBridgeOptions input;
  std::chrono::milliseconds capturePermissionInterval{1000};
  std::optional<AppleHostVideoEncoderHooks> encoder;
  // Where the file jobs of a granted folder report (the host's transfer panel); empty: nowhere.
  PSCFileHostService::Report fileActivity;
  // Replaces the real transport (tests of the resource's own logic). A refusal is reported as
  // the resource reports the real transport's: its failure, or listener_failed for the others.
  TransportFactory makeTransport;
};

// This machine's host resource for one approved incoming session: it owns the session's host
// transport, the capture of the streamed display, the encode pipeline and the input bridge, starts
// capture when the viewer is ready, reports what the session does and ends everything once.
class MacIncomingScreenResource final : public KeloIncomingHostResource,
                                        public std::enable_shared_from_this<MacIncomingScreenResource> {
 public:
  using Options = MacIncomingScreenResourceOptions;
  using Result = KeloIncomingHostOptions::PrepareResult;
  using PunchResult = KeloIncomingHostOptions::PunchResult;

  static constexpr std::string_view queueLabel = "velmora.apple.host.resource";
  static constexpr std::string_view captureQueueLabel = "velmora.apple.host.capture";
  static constexpr std::string_view cleanupIncompleteLine =
      "Velmora input cleanup incomplete; check local Accessibility permission";

  // Each returns at once and completes exactly once: synchronously for a refusal found before the
  // display is asked, on the display's thread for one the display's answers lead to, otherwise on
  // the resource's queue after the route reported.
  static void prepare(std::shared_ptr<KeloIncomingAuthorization> permit, std::function<void(Result)> completion,
                      Options options = {});
  static void preparePunch(std::shared_ptr<KeloIncomingAuthorization> permit, TCPPunchObservationEndpoint observer,
                           std::function<void(PunchResult)> completion, Options options = {});
  // A managed relay session: the transport joins the granted room; completes once joined.
  static void prepareManaged(ManagedRelayHostSession session, std::function<void(Result)> completion,
                             Options options = {});
  // The preparation hooks of the relayed-request host and of the managed relay's host.
  static KeloIncomingHostOptions::Prepare prepareHook(Options options = {});
  static KeloIncomingHostOptions::PreparePunch preparePunchHook(Options options = {});
  static KeloManagedHostPrepare prepareManagedHook(Options options = {});

  ~MacIncomingScreenResource() override;
  MacIncomingScreenResource(const MacIncomingScreenResource&) = delete;
  MacIncomingScreenResource& operator=(const MacIncomingScreenResource&) = delete;

  KeloIncomingEndpoint endpoint() const override;
  std::optional<JSONValue> tcpAuthentication() const override;
  bool readyForAcknowledgement() const override;
  // Setting a handler replays the current activity, or a failure that ended the resource while
  // none was set, once, on the caller's thread.
  void setOnActivity(ActivityHandler handler) override;
  void setOnEnd(EndHandler handler) override;
  // Finishes without a failure, asynchronously; `onEnd` is not called.
  void stop() override;

  // "MacIncomingScreenResource(authentication: <redacted>)".
  std::string description() const;

  struct State;

 private:
  explicit MacIncomingScreenResource(std::unique_ptr<State> state);
  friend struct MacIncomingScreenResourceAccess;
  std::unique_ptr<State> state_;
};

}  // namespace velmora
