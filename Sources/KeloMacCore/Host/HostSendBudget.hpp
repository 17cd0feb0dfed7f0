#pragma once

#include <cstddef>

namespace velmora {

// What every message to the viewer shares while the socket has not taken it yet: at most 128
// writes and 2 MiB. Video may use all but a reserve, so that control messages (the ping's answer
// above all) always fit behind a stalled stream. Runs on the transport's queue.
class HostSendBudget {
 public:
  static constexpr std::size_t writes = 128;
  static constexpr std::size_t bytes = 2 * 1024 * 1024;
  static constexpr std::size_t controlReserveWrites = 16;
  static constexpr std::size_t controlReserveBytes = 64 * 1024;

  // Room for one more frame of n bytes; an empty frame never fits.
  bool fits(std::size_t n, bool video) const;
  // The frame is queued until the socket takes it; then give() hands its share back.
  void take(std::size_t n);
  void give(std::size_t n);
  bool idle() const { return pendingWrites_ == 0 && pendingBytes_ == 0; }

  std::size_t pendingWrites() const { return pendingWrites_; }
  std::size_t pendingBytes() const { return pendingBytes_; }

 private:
  std::size_t pendingWrites_ = 0;
  std::size_t pendingBytes_ = 0;
};

}  // namespace velmora
