#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Wire/PSCClipboardWire.hpp"
#include "KeloMacCore/Wire/PSCTCPAead.hpp"

namespace velmora {

// The one ordered outgoing byte queue of a host transport, shared by all of its peers. Packets
// leave strictly in acceptance order, one slice of at most 64 KiB in flight at a time, each within
// its deadline; every packet that ends at the head gets exactly one result. A slice is large
// enough for a whole sealed file chunk (32 KiB of data and its headers), which at 32 KiB took two
// writes and two turns of the queue. Lives on the
// transport's queue and is touched only there; only slice completions may arrive elsewhere.
class PSCHostPacketWriter : public std::enable_shared_from_this<PSCHostPacketWriter> {
 public:
  enum class Result { sent, rejectedBeforeStart, failedAfterStart };

  using PeerID = const void*;
  using WriteCompletion = std::function<void(bool accepted)>;
  // Hands one slice to the peer's connection; must complete exactly once, on any thread.
  using Write = std::function<void(Bytes slice, WriteCompletion completion)>;
  using CanStart = std::function<bool()>;
  using Done = std::function<void(Result)>;

  // The largest packet is a sealed clipboard message carrying the largest image the wire allows.
  static constexpr std::size_t maxPacketSize =
      PSCTCPAead::headerSize + PSCTCPAead::overhead + PSCClipboardWire::headerSize + PSCClipboardWire::maxPNG;
  static constexpr std::size_t maxPackets = 136;
  static constexpr std::size_t maxQueuedBytes = 7 * 1024 * 1024 + 64 * 1024;
  static constexpr std::size_t sliceSize = 64 * 1024;
  static constexpr std::chrono::seconds defaultDeadline{30};

  // The clock must outlive the writer.
  static std::shared_ptr<PSCHostPacketWriter> make(DispatchQueue queue, const Clock& clock,
                                                   Clock::Duration deadline = defaultDeadline);

  // False (and nothing called) when stopped, the packet is empty or too large, or the queue is full.
  bool enqueue(PeerID peer, Bytes bytes, Write write, CanStart canStart, Done done);
  // Ends a head packet that has outlived its deadline.
  void checkTimeouts();
  // Removes every packet of the peer without results; a slice in flight for it is forgotten.
  void discard(PeerID peer);
  // For good: the queue empties without results and every enqueue is refused.
  void stop();

  // Whether enqueue would take a packet of this size now.
  bool accepts(std::size_t size) const;

  std::size_t queuedPackets() const { return packets_.size(); }
  std::size_t queuedBytes() const { return bytes_; }
  bool active() const { return active_; }

  PSCHostPacketWriter(const PSCHostPacketWriter&) = delete;
  PSCHostPacketWriter& operator=(const PSCHostPacketWriter&) = delete;

 private:
  struct Packet;
  PSCHostPacketWriter(DispatchQueue queue, const Clock& clock, Clock::Duration deadline);

  bool pastDeadline(const Packet& packet) const;
  void drain();
  void sliceCompleted(const std::shared_ptr<Packet>& packet, std::uint64_t token, std::size_t length, bool ok);
  void end(const std::shared_ptr<Packet>& packet, Result result);
  void removePeer(PeerID peer);

  DispatchQueue queue_;
  const Clock& clock_;
  Clock::Duration deadline_;
  std::deque<std::shared_ptr<Packet>> packets_;
  std::size_t bytes_ = 0;
  bool writing_ = false;
  bool active_ = true;
  std::uint64_t writeToken_ = 0;  // 0: no slice in flight
  std::uint64_t nextToken_ = 0;
};

}  // namespace velmora
