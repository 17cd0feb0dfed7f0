#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "KeloMacCore/Diagnostics/KeloControlDiagnostic.hpp"
#include "KeloMacCore/Engine/KeloDirectViewerState.hpp"
#include "KeloMacCore/Gateway/GatewayRegistration.hpp"
#include "KeloMacCore/Gateway/GatewayTransportError.hpp"
#include "KeloMacCore/Host/KeloIncomingState.hpp"
#include "KeloMacCore/Routes/TCPPunchObservationEndpoint.hpp"

namespace velmora {

class GatewayConnectionEvidence;

// What the engine reports to the application model; every callback runs on the engine's queue.
struct ViewerSessionEngineEvents {
  std::function<void(const KeloDirectViewerState&)> onState;
  // Session id, permission bits, committed text accepted.
  std::function<void(std::uint32_t, std::uint32_t, bool)> onInputState;
  std::function<void(const KeloIncomingState&)> onIncomingState;
  std::function<void(std::shared_ptr<GatewayConnectionEvidence>)> onGatewayConnection;
  std::function<void(const KeloControlDiagnostic&)> onDiagnostic;
  std::function<void(const KeloViewerRecovery&, std::function<void(bool)>)> onRecovery;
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
  virtual void connect(std::string hostCode, std::string password, std::uint32_t sessionID, SessionRouteMode mode,
                       bool automatic, UUID logicalOwner, std::function<void(std::error_code)> completion) = 0;
};

using ViewerSessionEngineFactory = std::function<std::shared_ptr<ViewerSessionEngine>(ViewerSessionEngineSetup)>;

}  // namespace velmora
