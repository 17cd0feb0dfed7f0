#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

#include "KeloMacCore/Engine/Facade/KeloEngineFacade.hpp"
#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"

namespace velmora {

class SessionE2EStore;

// The engine's own reports turned into the facade's snapshots, on the engine's queue. The facade
// feeds its engine's callbacks through them, and a stand-in engine in a test reports through them
// exactly as the real one would.
struct KeloEngineReports {
  std::function<void(const KeloDirectViewerState&)> onState;
  // Session id, permission bits, committed text accepted.
  std::function<void(std::uint32_t, std::uint32_t, bool)> onInputState;
  std::function<void(const KeloIncomingState&)> onIncomingState;
  std::function<void(const KeloControlDiagnostic&)> onDiagnostic;
  std::function<void(const KeloViewerRecovery&, std::function<void(bool)>)> onRecovery;
  std::function<void(std::uint32_t, const PSCStreamInfo&)> onSessionInfo;
  std::function<void(std::uint32_t, const AppleDecodedVideoFrame&)> onSessionFrame;
  // Action and status of a numbered host action.
  std::function<void(std::uint32_t, std::uint32_t)> onHostResult;
  std::function<void(std::uint32_t, const PSCClipboardWire::Content&)> onClipboard;
  std::function<void(std::uint32_t)> onClipboardError;
  std::function<void(const PSCFileClipboardState&)> onFileClipboardState;
  std::function<void(const PSCFileClientState&)> onFileState;
  std::function<void(std::shared_ptr<GatewayConnectionEvidence>)> onGatewayConnection;

  // The verification codes come from `store`, asked for when a report needs one.
  static KeloEngineReports translating(KeloEngineFacade::Events events, std::function<SessionE2EStore&()> store);
};

// What an engine command's completion error means to the application.
KeloCommandResult commandResultOf(std::error_code error);

// Adjusts an engine's configuration before it is built: the host side, the installation and, in
// tests, shorter limits and stand-in parts.
using KeloEngineCustomization = std::function<void(KeloDirectViewerSession::Configuration&)>;

// The facade over a KeloDirectViewerSession built for `setup`.
std::shared_ptr<KeloEngineFacade> makeDirectEngineFacade(KeloEngineFacade::Setup setup,
                                                         const KeloEngineCustomization& customize = {});
KeloEngineFacadeFactory makeDirectEngineFactory(KeloEngineCustomization customize = {});

}  // namespace velmora
