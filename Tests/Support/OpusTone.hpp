#pragma once

#include <vector>

#include "KeloMacCore/Media/AppleRemoteAudioPacket.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora::testing {

// `count` consecutive 20 ms Opus packets (960 frames at 48 kHz) of a quiet 440 Hz tone, encoded by
// libopus; empty when the encoder could not be made or refused a packet.
std::vector<AppleRemoteAudioPacket> opusTonePackets(int channels, int count);

// A packet as the host's audio message body carries it.
Bytes audioMessageBody(const AppleRemoteAudioPacket& packet);

}  // namespace velmora::testing
