#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "KeloMacCore/Devices/GatewayAlias.hpp"
#include "KeloMacCore/Diagnostics/KeloControlDiagnostic.hpp"
#include "KeloMacCore/Engine/KeloDirectViewerState.hpp"
#include "KeloMacCore/Gateway/GatewayRegistration.hpp"
#include "KeloMacCore/Gateway/GatewayTransportError.hpp"
#include "KeloMacCore/Host/KeloIncomingClipboardSelection.hpp"
#include "KeloMacCore/Host/KeloIncomingFileSelection.hpp"
#include "KeloMacCore/Host/KeloIncomingState.hpp"
#include "KeloMacCore/Media/PSCViewerOptions.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Routes/TCPPunchObservationEndpoint.hpp"

namespace velmora {

class GatewayConnectionEvidence;
struct AppleDecodedVideoFrame;
struct PSCStreamInfo;

// What the engine reports to the application model; every callback runs on the engine's queue.
struct ViewerSessionEngineEvents {
  std::function<void(const KeloDirectViewerState&)> onState;
  // Session id, permission bits, committed text accepted.
  std::function<void(std::uint32_t, std::uint32_t, bool)> onInputState;
  std::function<void(const KeloIncomingState&)> onIncomingState;
  std::function<void(std::shared_ptr<GatewayConnectionEvidence>)> onGatewayConnection;
  std::function<void(const KeloControlDiagnostic&)> onDiagnostic;
  std::function<void(const KeloViewerRecovery&, std::function<void(bool)>)> onRecovery;
  std::function<void(std::uint32_t, const PSCStreamInfo&)> onSessionInfo;
  // Every decoded frame of a session, on the engine's queue: handed to the frame mailbox as is.
  std::function<void(std::uint32_t, const AppleDecodedVideoFrame&)> onSessionFrame;
  // Action and status of a numbered host action.
  std::function<void(std::uint32_t, std::uint32_t)> onHostResult;
};

// What one registration needs from the model to build its engine.
struct ViewerSessionEngineSetup {
  LegacyDeviceRegistration registration;
  bool enableManagedRelay = false;
  std::optional<TCPPunchObservationEndpoint> punchObservation;
  ViewerSessionEngineEvents events;
};

// The commands the application model gives the session engine. The application's engine is the
// real one; tests may stand in where the real one cannot be brought into a state. Any thread.
class ViewerSessionEngine {
 public:
  using Quiesced = std::function<void(GatewayQuiescenceResult)>;

  virtual ~ViewerSessionEngine() = default;
  // Connects and registers; with an expected code, asks the gateway for exactly that code.
  virtual std::expected<void, std::error_code> startGateway(const std::string& host, std::uint16_t port,
                                                            const std::optional<std::string>& expectedAccessCode) = 0;
  virtual void stopGatewayAndQuiesce(double timeoutSeconds, Quiesced completion) = 0;
  // Stops everything for good and reports when it all went quiet.
  virtual void shutdown(double timeoutSeconds, Quiesced completion) = 0;
  virtual void stopViewer() = 0;
  // Starts an outgoing session; the completion (on the engine's queue) says whether it began.
  virtual void connect(std::string hostCode, std::string password, std::uint32_t sessionID,
                       std::optional<PSCViewerOptions> options, SessionRouteMode mode, bool automatic,
                       UUID logicalOwner, std::optional<UUID> clipboardContext,
                       std::function<void(std::error_code)> completion) = 0;
  // Looks an alias up at the gateway; the completion runs on the engine's queue.
  virtual void resolveAlias(std::string alias, UUID requestID,
                            std::function<void(std::expected<std::string, GatewayAliasError>)> completion) = 0;
  virtual void cancelAliasLookup(UUID requestID) = 0;
  virtual bool setAudioEnabled(bool enabled) = 0;
  // One encoded input message; the completion runs on the engine's queue.
  virtual void sendInput(Bytes message, std::function<void(std::error_code)> completion) = 0;
  // Asks the host for hardware (HID) or software input; the answer comes as a host result.
  virtual void requestInputBackend(bool hardware) = 0;
  virtual void selectDisplay(int index, std::function<void(std::error_code)> completion) = 0;
  // The local user's decisions on an incoming request, and ending what was granted.
  virtual void approveIncoming(UUID promptID, bool inputRequested, std::optional<KeloIncomingFileSelection> files,
                               std::optional<KeloIncomingClipboardSelection> clipboard) = 0;
  virtual void rejectIncoming(UUID promptID) = 0;
  virtual void stopIncoming() = 0;
  virtual void stopIncomingFiles() = 0;
  virtual void stopIncomingClipboard() = 0;
};

using ViewerSessionEngineFactory = std::function<std::shared_ptr<ViewerSessionEngine>(ViewerSessionEngineSetup)>;

}  // namespace velmora
