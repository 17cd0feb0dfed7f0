#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// What the remote audio is doing: bound to a session, allowed by the host, switched on by the user,
// and the counters of the current or last playing with why it stopped, if it failed.
struct AppleRemoteAudioSnapshot {
  bool bound = false;
  bool permitted = false;
  bool enabled = false;
  std::uint64_t decodedFrames = 0;
  std::uint64_t submittedFrames = 0;
  std::uint64_t playedFrames = 0;
  std::uint64_t dropped = 0;
  int queuedPackets = 0;
  int queuedFrames = 0;
  std::string error;

  bool available() const { return bound && permitted; }
  bool operator==(const AppleRemoteAudioSnapshot&) const = default;
};

}  // namespace velmora
