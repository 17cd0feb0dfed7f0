#pragma once

#include <string>

// The host side's requests and what the local user grants them: plain value types of the host
// layer, given to the application as they are.
#include "KeloMacCore/Admission/KeloIncomingClipboardSelection.hpp"
#include "KeloMacCore/Admission/KeloIncomingFileSelection.hpp"
#include "KeloMacCore/Admission/KeloIncomingState.hpp"

namespace velmora {

// The host side as the engine publishes it, with the request's verification code.
struct KeloIncomingSnapshot {
  KeloIncomingState state;
  // The code of the current request, the same one its viewer shows: a browser's own code, or the
  // session's end-to-end code; empty without a request or without an end-to-end agreement.
  std::string verificationCode;

  bool operator==(const KeloIncomingSnapshot&) const = default;
};

}  // namespace velmora
