/*
 * Sends queued packets one at a time, in slices, through the write function that came with each.
 * drain starts the head's next slice, and its completion returns through the queue to
 * sliceCompleted, which either drains again or ends the packet. One write is in flight at a time,
 * and its token tells a current completion from a stale one. The state has no lock, so calls
 * belong on the queue given to make.
 */
#include "KeloMacCore/Host/PSCHostPacketWriter.hpp"

#include <algorithm>
#include <utility>

namespace velmora {

struct PSCHostPacketWriter::Packet {
  PeerID peer = nullptr;
  Bytes bytes;  // handed over whole when it goes in one slice
  // Kept apart from bytes because the accounting still needs it after bytes has been moved out.
  std::size_t size = 0;
  Write write;
  CanStart canStart;
  Done done;
  Clock::TimePoint issued;
  std::size_t offset = 0;
  bool started = false;
};

std::shared_ptr<PSCHostPacketWriter> PSCHostPacketWriter::make(DispatchQueue queue, const Clock& clock,
                                                               Clock::Duration deadline) {
  return std::shared_ptr<PSCHostPacketWriter>(new PSCHostPacketWriter(std::move(queue), clock, deadline));
}

PSCHostPacketWriter::PSCHostPacketWriter(DispatchQueue queue, const Clock& clock, Clock::Duration deadline)
    : queue_(std::move(queue)), clock_(clock), deadline_(deadline) {}

// The packet being written counts against both limits until it ends.
bool PSCHostPacketWriter::accepts(std::size_t size) const {
  return active_ && size != 0 && size <= maxPacketSize && packets_.size() < maxPackets &&
         bytes_ + size <= maxQueuedBytes;
}

bool PSCHostPacketWriter::enqueue(PeerID peer, Bytes bytes, Write write, CanStart canStart, Done done) {
  // A refused packet gets no done call; the false result is the only notice. An accepted one may
  // have done called before enqueue returns, because drain can reject it at once.
  if (!accepts(bytes.size())) return false;
  auto packet = std::make_shared<Packet>();
  packet->peer = peer;
  packet->size = bytes.size();
  packet->bytes = std::move(bytes);
  packet->write = std::move(write);
  packet->canStart = std::move(canStart);
  packet->done = std::move(done);
  packet->issued = clock_.now();
  bytes_ += packet->size;
  packets_.push_back(std::move(packet));
  drain();
  return true;
}

bool PSCHostPacketWriter::pastDeadline(const Packet& packet) const {
  // A clock that reads earlier than acceptance cannot be trusted to measure the wait.
  auto now = clock_.now();
  return now < packet.issued || now - packet.issued >= deadline_;
}

// This also frees the queue from a write that does not report back, which would otherwise leave
// writing_ set. Packets stand in order of acceptance, so checking the head is enough: end calls
// drain, which drops expired ones behind it.
void PSCHostPacketWriter::checkTimeouts() {
  if (!active_ || packets_.empty()) return;
  auto head = packets_.front();
  if (pastDeadline(*head)) end(head, head->started ? Result::failedAfterStart : Result::rejectedBeforeStart);
}

void PSCHostPacketWriter::drain() {
  if (!active_ || writing_ || packets_.empty()) return;
  auto head = packets_.front();
  if (pastDeadline(*head)) {
    end(head, head->started ? Result::failedAfterStart : Result::rejectedBeforeStart);
    return;
  }
  // canStart is asked only before the first slice; a packet that is partly out has to finish or
  // fail.
  if (!head->started) {
    bool wanted = head->canStart ? head->canStart() : true;
    if (!wanted) {
      end(head, Result::rejectedBeforeStart);
      return;
    }
    // canStart may have changed the writer.
    if (!active_ || writing_ || packets_.empty() || packets_.front() != head) return;
  }
  writing_ = true;
  head->started = true;
  std::uint64_t token = ++nextToken_;
  writeToken_ = token;
  // If sliceSize were 4, a 10-byte packet would go out as 4, 4 and 2 bytes.
  std::size_t length = std::min(head->size - head->offset, sliceSize);
  Bytes slice;
  if (head->offset == 0 && length == head->size) {
    // A packet that fits one slice goes as it is: no copy of every byte sent.
    slice = std::move(head->bytes);
  } else {
    auto first = head->bytes.begin() + static_cast<std::ptrdiff_t>(head->offset);
    slice.assign(first, first + static_cast<std::ptrdiff_t>(length));
  }
  std::weak_ptr<PSCHostPacketWriter> weakWriter = weak_from_this();
  std::weak_ptr<Packet> weakPacket = head;
  DispatchQueue queue = queue_;
  head->write(std::move(slice), [weakWriter, weakPacket, token, length, queue](bool ok) {
    // Always a fresh turn of the queue, also when the write completed inline.
    queue.async([weakWriter, weakPacket, token, length, ok] {
      auto writer = weakWriter.lock();
      auto packet = weakPacket.lock();
      if (writer && packet) writer->sliceCompleted(packet, token, length, ok);
    });
  });
}

void PSCHostPacketWriter::sliceCompleted(const std::shared_ptr<Packet>& packet, std::uint64_t token,
                                         std::size_t length, bool ok) {
  // A timeout or discard can remove a packet while its write is still out. The late completion
  // must not clear writing_ for a newer write, and a second completion of the same slice fails on
  // the token too.
  if (!active_ || packets_.empty() || packets_.front() != packet || writeToken_ != token) return;
  writing_ = false;
  writeToken_ = 0;
  if (!ok) {
    end(packet, Result::failedAfterStart);
    return;
  }
  packet->offset += length;
  if (packet->offset == packet->size) {
    end(packet, Result::sent);
  } else {
    drain();
  }
}

void PSCHostPacketWriter::end(const std::shared_ptr<Packet>& packet, Result result) {
  if (packets_.empty() || packets_.front() != packet) return;
  packets_.pop_front();
  bytes_ -= packet->size;
  writing_ = false;
  writeToken_ = 0;
  // The peer's stream now holds a partial packet: nothing more of it may follow.
  if (result == Result::failedAfterStart) removePeer(packet->peer);
  // The packet is off the queue and the counters are settled before done runs, so done may enqueue
  // again. If that starts a write, the drain below finds writing_ set and returns.
  if (packet->done) packet->done(result);
  drain();
}

// Packets removed here get no done call, including those dropped when an earlier packet of the
// same peer fails partway.
void PSCHostPacketWriter::removePeer(PeerID peer) {
  std::erase_if(packets_, [&](const std::shared_ptr<Packet>& p) {
    if (p->peer != peer) return false;
    bytes_ -= p->size;
    return true;
  });
}

void PSCHostPacketWriter::discard(PeerID peer) {
  // The write marks are cleared only when the head is this peer's, so another peer's write in
  // flight stays protected from a second one.
  if (!packets_.empty() && packets_.front()->peer == peer) {
    writing_ = false;
    writeToken_ = 0;
  }
  removePeer(peer);
  drain();
}

// Queued packets are dropped without a done call. A write still out finds active_ false on
// completion and is ignored.
void PSCHostPacketWriter::stop() {
  active_ = false;
  packets_.clear();
  bytes_ = 0;
  writing_ = false;
  writeToken_ = 0;
}

}  // namespace velmora
