#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "KeloMacCore/Host/HostVideoIngress.hpp"
#include "KeloMacCore/Host/PSCApprovedHostTransport.hpp"
#include "KeloMacCore/Platform/Clock.hpp"

namespace velmora {

// The host transport's video path: admits encoded units from the encoder's thread, gates the
// stream at keyframes after a drop or a change, and hands each unit to the transport's send
// budget. Lives inside the transport and runs on its queue, except admit().
class HostVideoSender {
 public:
  using Transport = PSCApprovedHostTransport::Impl;

  explicit HostVideoSender(Transport& transport) : transport_(transport) {}

  // Any thread: reserves the unit's share or refuses it (the stream then waits for a keyframe).
  bool admit(std::size_t counted, std::uint32_t sequence) { return ingress_.reserve(counted, sequence); }
  // On the queue: sends one admitted unit, or drops it and asks for a keyframe.
  void step(const PSCVideoAccessUnit& unit, std::uint64_t unitRevision, std::size_t counted);
  // A new stream revision starts at its first keyframe.
  void restartAtKeyframe() { needsFirstKeyframe_ = true; }

 private:
  void sent(const AppleHostStreamContext& sent);

  Transport& transport_;
  HostVideoIngress ingress_;
  std::optional<Clock::TimePoint> lastIDRRequest_;
  bool needsFirstKeyframe_ = true;
  std::optional<std::uint64_t> reportedVideoRevision_;
};

}  // namespace velmora
