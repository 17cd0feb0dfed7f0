/*
 * Keeps two running sums over one stream of bytes, in two phases. Pieces are added on the caller's
 * thread while the total stays within batchBytes; from the first piece that passes it, they
 * collect in batch_ and go to the worker in batches. Both sums depend on byte order, so asking for
 * a result first drains the worker and then adds the unsent remainder.
 */
#include "KeloMacCore/Files/TransferDigest.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Platform/PSCCRC32.hpp"
#include "KeloMacCore/Platform/SerialThread.hpp"

namespace velmora {

// The sums are the thread's while batches are pending, the owner's once none are.
struct TransferDigest::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t pending = 0;
  Sha256 hash;
  PSCCRC32 crc;

  void add(ByteView data) {
    hash.update(data);
    crc.update(data);
  }
};

TransferDigest::TransferDigest() : state_(std::make_shared<State>()) {}

// The thread drops what it has not started and joins.
TransferDigest::~TransferDigest() = default;

void TransferDigest::update(ByteView data) {
  if (!hashedInPlace(data)) gather(Bytes(data.begin(), data.end()));
}

void TransferDigest::update(Bytes&& data) {
  if (!hashedInPlace(data)) gather(std::move(data));
}

bool TransferDigest::hashedInPlace(ByteView data) {
  const bool first = given_ < batchBytes;
  given_ += data.size();
  // A piece that crosses the limit is gathered whole: after 1,000,000 bytes, 100,000 more make
  // 1,100,000, above 1,048,576. given_ only grows, so no later piece is added here ahead of a
  // queued one.
  if (!first || given_ > batchBytes) return false;
  state_->add(data);
  return true;
}

void TransferDigest::gather(Bytes piece) {
  batchSize_ += piece.size();
  batch_.push_back(std::move(piece));
  if (batchSize_ < batchBytes) return;
  if (!thread_) thread_ = std::make_unique<SerialThread>("velmora-digest");
  {
    // Bounds the memory held by queued batches when hashing falls behind.
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->pending < maxPendingBatches; });
    ++state_->pending;
  }
  batchSize_ = 0;
  thread_->async([state = state_, batch = std::exchange(batch_, {})] {
    for (const Bytes& piece : batch) state->add(piece);
    {
      // add() ran without the lock; this locked decrement, seen by the wait in settle(), makes the
      // sums visible to the owner.
      std::lock_guard lock(state->mutex);
      --state->pending;
    }
    state->changed.notify_all();
  });
}

// Waits for the thread, then adds what was gathered since its last batch.
void TransferDigest::settle() {
  if (thread_) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->pending == 0; });
  }
  for (const Bytes& piece : batch_) state_->add(piece);
  batch_.clear();
  batchSize_ = 0;
}

std::uint32_t TransferDigest::crc32() {
  settle();
  return state_->crc.checksum();
}

std::string TransferDigest::sha256() {
  settle();
  return hexEncode(state_->hash.finish());
}

}  // namespace velmora
