#pragma once

#include <cstdint>
#include <string>

#include "KeloMacCore/Media/AppleRemoteAudioSnapshot.hpp"

namespace velmora {

// What the host says about the picture of a session.
struct KeloStreamInfo {
  int width = 0;
  int height = 0;
  int captureWidth = 0;
  int captureHeight = 0;
  int display = 0;       // the streamed display, from 0
  int displayCount = 0;
  std::string encoder;   // the host's encoder name, as the peer sent it

  bool operator==(const KeloStreamInfo&) const = default;
};

// The remote audio of the viewer's session, as the engine plays it.
using KeloAudioSnapshot = AppleRemoteAudioSnapshot;

// What the host allows a session's viewer.
struct KeloInputGrant {
  std::uint32_t sessionID = 0;
  bool input = false;
  bool clipboard = false;
  bool files = false;
  bool textCommit = false;  // committed text (an input method's) is accepted

  bool operator==(const KeloInputGrant&) const = default;
};

// The host's answer to a request for hardware or software input.
struct KeloInputBackendAnswer {
  enum class Outcome {
    switched,     // the host now uses the requested backend
    noDevice,     // the host has no hardware input device
    unsupported,  // the host cannot switch, or the viewer may not control it
    failed,
  };

  bool hardware = false;  // what was requested
  Outcome outcome = Outcome::failed;

  bool operator==(const KeloInputBackendAnswer&) const = default;
};

}  // namespace velmora
