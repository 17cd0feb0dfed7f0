#include "KeloMacCore/Platform/DispatchQueue.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "KeloMacCore/Platform/DispatchAsio.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"

namespace velmora {

namespace {

// One io_context for the whole process, run by a small pool. Queues never block, so a few
// threads serve every owner; two at least so that one long item cannot stall every queue.
class DispatchRuntime {
 public:
  static DispatchRuntime& shared() {
    static DispatchRuntime runtime;
    return runtime;
  }

  asio::io_context io;

  unsigned size() const { return static_cast<unsigned>(threads_.size()); }

  ~DispatchRuntime() {
    guard_.reset();
    io.stop();
    for (auto& thread : threads_) {
      // exit() called from a queue lands here on a pool thread: it cannot join itself.
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

 private:
  DispatchRuntime() : guard_(asio::make_work_guard(io)) {
    unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    threads_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "velmora-queue");
        io.run();
      });
    }
  }

  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace

struct DispatchQueue::Impl {
  Impl(std::string label, DispatchStrand strand) : label(std::move(label)), strand(std::move(strand)) {}
  std::string label;
  DispatchStrand strand;
};

struct DispatchQueueAccess {
  static const DispatchStrand& strand(const DispatchQueue& queue) { return queue.impl_->strand; }
};

asio::io_context& dispatchIoContext() { return DispatchRuntime::shared().io; }

DispatchStrand dispatchStrand(const DispatchQueue& queue) { return DispatchQueueAccess::strand(queue); }

DispatchQueue::DispatchQueue(std::string label)
    : impl_(std::make_shared<Impl>(std::move(label), asio::make_strand(dispatchIoContext()))) {}

const std::string& DispatchQueue::label() const { return impl_->label; }

void DispatchQueue::async(DispatchWork work) const { asio::post(impl_->strand, std::move(work)); }

void DispatchQueue::asyncAfter(DispatchDuration delay, DispatchWork work) const {
  auto timer = std::make_shared<asio::steady_timer>(impl_->strand, delay);
  timer->async_wait([timer, work = std::move(work)](const std::error_code& error) mutable {
    if (!error) work();
  });
}

bool DispatchQueue::isCurrent() const { return impl_->strand.running_in_this_thread(); }

void DispatchQueue::sync(DispatchWork work) const {
  if (isCurrent()) {
    UnifiedLog(std::string(UnifiedLog::engineSubsystem), "dispatch")
        .fault("sync called on its own queue " + impl_->label);
    std::abort();
  }
  // The promise is shared: the caller may wake and return while set_value is still running.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  async([&work, done] {
    try {
      work();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  finished.get();
}

unsigned DispatchQueue::poolSize() { return DispatchRuntime::shared().size(); }

struct DispatchTimer::State {
  explicit State(const DispatchStrand& strand) : timer(strand) {}
  std::mutex mutex;
  asio::steady_timer timer;
  std::uint64_t generation = 0;
  bool armed = false;
  DispatchWork handler;
};

DispatchTimer::DispatchTimer(const DispatchQueue& queue)
    : state_(std::make_shared<State>(DispatchQueueAccess::strand(queue))) {}

DispatchTimer::~DispatchTimer() { cancel(); }

void DispatchTimer::schedule(DispatchDuration after, DispatchWork handler) {
  DispatchWork replaced;
  {
    std::lock_guard lock(state_->mutex);
    std::uint64_t generation = ++state_->generation;
    replaced = std::exchange(state_->handler, std::move(handler));
    state_->armed = true;
    state_->timer.expires_after(after);
    std::weak_ptr<State> weak = state_;
    // The generation, not the error code, decides: an expiry already queued when the timer was
    // cancelled or rescheduled arrives with success and must still be dropped.
    state_->timer.async_wait([weak, generation](const std::error_code&) {
      auto state = weak.lock();
      if (!state) return;
      DispatchWork fire;
      {
        std::lock_guard lock(state->mutex);
        if (!state->armed || state->generation != generation) return;
        state->armed = false;
        fire = std::exchange(state->handler, DispatchWork{});
      }
      if (fire) fire();
    });
  }
  // Destroyed outside the lock: its captures may touch this timer.
}

void DispatchTimer::cancel() {
  DispatchWork dropped;
  std::lock_guard lock(state_->mutex);
  ++state_->generation;
  state_->armed = false;
  dropped = std::exchange(state_->handler, DispatchWork{});
  state_->timer.cancel();
}

bool DispatchTimer::isArmed() const {
  std::lock_guard lock(state_->mutex);
  return state_->armed;
}

}  // namespace velmora
