/*
 * Splits one picture's work across worker threads that sleep between calls. The caller publishes a
 * job pointer, a pending count and a new round number under the mutex, converts band 0 itself,
 * then sleeps until the workers have counted pending down to zero. Destruction raises a stop flag
 * and joins them.
 */
#include "KeloMacCore/Media/ConversionBands.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {

struct ConversionBands::Shared {
  std::mutex mutex;
  std::condition_variable started;
  std::condition_variable finished;
  const std::function<void(int)>* work = nullptr;
  std::uint64_t round = 0;
  int pending = 0;
  bool stopping = false;
  std::vector<std::thread> workers;

  void serve(int band) {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex);
    for (;;) {
      // Comparing round numbers lets a worker take each round once and ignore spurious wakeups.
      started.wait(lock, [&] { return stopping || round != seen; });
      if (stopping) return;
      seen = round;
      const auto* job = work;
      // The job runs unlocked so that bands can overlap.
      lock.unlock();
      (*job)(band);
      lock.lock();
      if (--pending == 0) finished.notify_one();
    }
  }
};

ConversionBands::ConversionBands(int threads) : shared_(std::make_unique<Shared>()) {
  const int count = std::max(threads, 1);
  shared_->workers.reserve(static_cast<std::size_t>(count - 1));
  // With threads at 3, two workers serve bands 1 and 2.
  for (int band = 1; band < count; ++band) {
    shared_->workers.emplace_back([shared = shared_.get(), band] { shared->serve(band); });
  }
}

ConversionBands::~ConversionBands() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->started.notify_all();
  for (auto& worker : shared_->workers) worker.join();
}

int ConversionBands::bands() const { return static_cast<int>(shared_->workers.size()) + 1; }

void ConversionBands::run(const std::function<void(int band)>& work) {
  auto& shared = *shared_;
  if (!shared.workers.empty()) {
    std::lock_guard lock(shared.mutex);
    shared.work = &work;
    shared.pending = static_cast<int>(shared.workers.size());
    ++shared.round;
  }
  shared.started.notify_all();
  work(0);
  std::unique_lock lock(shared.mutex);
  // The job pointer refers to the caller's object, so returning earlier would leave workers with a
  // dangling pointer.
  shared.finished.wait(lock, [&] { return shared.pending == 0; });
  shared.work = nullptr;
}

}  // namespace velmora
