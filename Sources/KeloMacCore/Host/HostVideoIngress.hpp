#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace velmora {

// Admission of encoded video from the encoder's thread until the unit is written to the viewer's
// socket: at most two units and 2 MiB of their frames. A refused unit is remembered so the stream
// resumes only at a later keyframe. Thread-safe.
class HostVideoIngress {
 public:
  static constexpr int maxUnits = 2;
  static constexpr std::size_t maxBytes = 2 * 1024 * 1024;

  // Takes the unit's counted size, or remembers its sequence as dropped and refuses.
  bool reserve(std::size_t size, std::uint32_t sequence);
  void release(std::size_t size);
  // Units reserved and not yet released.
  std::size_t units() const;

  std::optional<std::uint32_t> dropped() const;
  // Clears the remembered drop only while it is still `seen`: a newer drop keeps the gate closed.
  void clearDropped(std::optional<std::uint32_t> seen);

 private:
  mutable std::mutex lock_;
  int count_ = 0;
  std::size_t bytes_ = 0;
  std::optional<std::uint32_t> dropped_;
};

}  // namespace velmora
