#pragma once

#include "KeloMacCore/Media/AppleVideoEncoder.hpp"
#include "KeloMacCore/Wire/PSCHostWire.hpp"
#include "Support/ScriptedPSCHost.hpp"
#include "Support/SyntheticVideo.hpp"

namespace velmora::testing {

// Sends one unit (an OddVideoStream's, say) as the host's video, under its own sequence number (a
// viewer's surface draws a frame only when its number is new); false when it could not be framed or
// sent.
inline bool sendVideoUnit(ScriptedPSCHost& host, const PSCVideoAccessUnit& unit) {
  auto message = PSCHostWire::video(unit);
  return message && host.send(std::move(*message));
}

// Encodes `count` synthetic 320×240 pictures (the first a keyframe) and sends them as the host's
// video; false when one could not be encoded or sent.
inline bool sendSyntheticVideo(ScriptedPSCHost& host, int count) {
  AppleVideoEncoder encoder;
  const auto plan = test::nativePlan(320, 240, 0);
  for (int i = 0; i < count; ++i) {
    auto unit = encoder.encode(test::syntheticFrame(320, 240, i), plan, 1000 * (i + 1), 1000 * (i + 1), i == 0);
    if (!unit || !sendVideoUnit(host, *unit)) return false;
  }
  return true;
}

}  // namespace velmora::testing
