#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "KeloMacCore/Engine/Facade/KeloFileRecords.hpp"
#include "KeloMacCore/Engine/Facade/KeloRoutes.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

// A viewer session the engine reconnected by itself: the application says whether it goes on.
struct KeloRecovery {
  UUID owner;
  std::uint32_t previousSessionID = 0;
  std::uint32_t sessionID = 0;
  SessionRouteMode mode = SessionRouteMode::direct;
  UUID clipboardContext;
  // The previous session's tree commit that never got its confirmation, if any.
  std::optional<PSCFileTreeFinalization> fileFinalization;

  bool operator==(const KeloRecovery&) const = default;
};

// The picture the host announced when streaming began.
struct KeloStreamSize {
  int width = 0;
  int height = 0;
  int captureWidth = 0;
  int captureHeight = 0;

  bool operator==(const KeloStreamSize&) const = default;
};

// The engine's registration and outgoing viewer, as the application sees them.
struct KeloEngineState {
  enum class Case { ready, negotiating, connecting, recovering, streaming, ended, failed, stopped, registering };

  Case kind = Case::stopped;
  std::string text;             // ready: access code; negotiating: host code; connecting: host; ended, failed: reason
  std::uint32_t sessionID = 0;  // negotiating, and the session a connecting state belongs to
  std::optional<KeloRecovery> recovery;  // recovering
  std::optional<KeloStreamSize> stream;  // streaming
  // ended, failed, stopped: the closed session's file commit that never got its confirmation.
  std::optional<PSCFileTreeFinalization> fileFinalization;
  // connecting: the session's verification code, the same one the host shows; empty when the
  // session made no end-to-end agreement.
  std::string verificationCode;

  bool operator==(const KeloEngineState&) const = default;
};

// How an engine's stop went.
enum class KeloQuiescence {
  quiesced,
  timedOut,
  superseded,  // started again before it quiesced
  queueLimit,  // too many waits pending
  invalidTimeout,
};

// The outcome of a command that completes later.
enum class KeloCommandResult {
  done,
  failed,
  relayNotReady,     // the managed relay cannot carry the session now
  inputQueueFull,    // the session's input queue overflowed: the session cannot go on
};

}  // namespace velmora
