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
  const bool first = given_ < batchBytes;
  given_ += data.size();
  if (first && given_ <= batchBytes) return state_->add(data);
  if (batch_.capacity() < batchBytes) batch_.reserve(batchBytes);
  batch_.insert(batch_.end(), data.begin(), data.end());
  if (batch_.size() < batchBytes) return;
  if (!thread_) thread_ = std::make_unique<SerialThread>("velmora-digest");
  {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->pending < maxPendingBatches; });
    ++state_->pending;
  }
  thread_->async([state = state_, batch = std::exchange(batch_, Bytes{})] {
    state->add(batch);
    {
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
  if (!batch_.empty()) state_->add(std::exchange(batch_, Bytes{}));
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
