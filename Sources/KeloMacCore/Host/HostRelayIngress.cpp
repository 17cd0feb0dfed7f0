/*
 * Matches chunks pushed by the relay channel with reads of exact size made by the transport.
 * deliver() and receive() both store their part under the lock and let takeReady() decide what can
 * now complete; the callbacks it yields run after the lock is released, because they may call back
 * into the stream and the mutex is not recursive.
 */
#include "KeloMacCore/Host/HostRelayIngress.hpp"

#include <utility>

#include "KeloMacCore/Routes/UnifiedRelayHostChannel.hpp"

namespace velmora {

HostRelayIngressStream::HostRelayIngressStream(std::function<void()> onOverflow)
    : onOverflow_(std::move(onOverflow)) {}

void HostRelayIngressStream::attach(std::weak_ptr<UnifiedRelayHostChannel> channel) {
  std::lock_guard guard(lock_);
  channel_ = std::move(channel);
}

bool HostRelayIngressStream::ready() const {
  std::lock_guard guard(lock_);
  return !cancelled_ && !failed_;
}

// Only moves the callbacks out for the caller to run; the lock must be held.
void HostRelayIngressStream::takeReady(std::optional<std::pair<Received, Bytes>>& read,
                                       std::function<void()>& resume) {
  if (pending_ && buffer_.size() >= wanted_) {
    Bytes taken(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(wanted_));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(wanted_));
    read.emplace(std::exchange(pending_, nullptr), std::move(taken));
    wanted_ = 0;
  }
  // Tested after the read took its bytes: with 70,000 buffered, a read of 32,784 leaves 37,216 and
  // releases the channel.
  if (resume_ && buffer_.size() <= resumeLevel) resume = std::exchange(resume_, nullptr);
}

void HostRelayIngressStream::deliver(Bytes bytes, std::function<void()> resume) {
  std::optional<std::pair<Received, Bytes>> read;
  std::function<void()> resumed;
  std::function<void()> overflow;
  {
    std::lock_guard guard(lock_);
    // After the end the bytes are dropped and the channel, being stopped, is not resumed.
    if (cancelled_ || failed_) return;
    // A delivery while a resume is still held breaks the turn-taking and fails too, however small
    // it is.
    const bool fits = !bytes.empty() && bytes.size() <= maxDelivery && !resume_ &&
                      buffer_.size() + bytes.size() <= maxBuffered;
    if (!fits) {
      // A read already pending is not answered here; it waits for cancel().
      failed_ = true;
      overflow = std::exchange(onOverflow_, nullptr);
    } else {
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
      resume_ = std::move(resume);
      takeReady(read, resumed);
    }
  }
  if (overflow) overflow();
  if (read) read->first(std::move(read->second));
  if (resumed) resumed();
}

void HostRelayIngressStream::receive(std::size_t count, Received done) {
  std::optional<std::pair<Received, Bytes>> read;
  std::function<void()> resumed;
  bool refused = false;
  {
    std::lock_guard guard(lock_);
    // One read at a time: a second is refused with nullopt and leaves the first in place.
    refused = cancelled_ || failed_ || pending_ || count == 0 || count > maxReceive;
    if (!refused) {
      pending_ = std::move(done);
      wanted_ = count;
      takeReady(read, resumed);
    }
  }
  if (refused) return done(std::nullopt);
  if (read) read->first(std::move(read->second));
  if (resumed) resumed();
}

void HostRelayIngressStream::send(Bytes bytes, std::function<void(bool accepted)> done) {
  std::shared_ptr<UnifiedRelayHostChannel> channel;
  {
    std::lock_guard guard(lock_);
    if (!cancelled_) channel = channel_.lock();
  }
  if (!channel) return done(false);
  channel->send(std::move(bytes), [done = std::move(done)](std::optional<UnifiedRelayHostChannelError> error) {
    done(!error);
  });
}

void HostRelayIngressStream::cancel() {
  Received pending;
  {
    std::lock_guard guard(lock_);
    cancelled_ = true;
    buffer_.clear();
    // The held resume is dropped without being called, so the channel is not asked for more.
    resume_ = nullptr;
    pending = std::exchange(pending_, nullptr);
  }
  if (pending) pending(std::nullopt);
}

}  // namespace velmora
