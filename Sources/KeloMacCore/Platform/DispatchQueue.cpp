#include "KeloMacCore/Platform/DispatchQueue.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "KeloMacCore/Platform/DispatchAsio.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"

namespace velmora {

namespace {

// asio keeps shutdown() for the io_context's own destructor; the pool needs it at its stop.
class PoolContext : public asio::io_context {
 public:
  using asio::io_context::shutdown;
};

// One io_context for the whole process, run by a small pool. Queues never block, so a few
// threads serve every owner; two so that one long item cannot stall every queue, and no more:
// each further idle thread turns a queue hop into a wake-up of a sleeping thread, which on a
// busy connection costs more than the hop's work (a transfer's chunks ran at a third of the
// speed with eight).
// The context is never destroyed: queues, timers and sockets built on it may live in statics that
// outlive main, and they must still find it (stopped) when they go.
class Pool {
 public:
  enum class Phase { idle, running, stopped };

  static Pool& shared() {
    static Pool* pool = new Pool;
    return *pool;
  }

  PoolContext io;

  unsigned size() const { return size_; }

  Phase phase() const {
    std::shared_lock lock(gate_);
    return phase_;
  }

  // Runs `post` unless the pool stopped; true when it ran. A stop waits for a post in progress,
  // so nothing reaches the context after it was shut down.
  template <class Post>
  bool admit(Post post) {
    std::shared_lock lock(gate_);
    if (phase_ == Phase::stopped) return false;
    post();
    return true;
  }

  void start() {
    std::lock_guard lock(lifecycle_);
    {
      std::unique_lock gate(gate_);
      if (phase_ != Phase::idle) {
        gate.unlock();
        fault("the dispatch runtime was started twice");
      }
      phase_ = Phase::running;
    }
    constexpr unsigned count = 2;
    size_ = count;
    threads_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "velmora-queue");
        io.run();
      });
    }
  }

  void stop() {
    std::lock_guard lock(lifecycle_);
    for (const auto& thread : threads_) {
      if (thread.get_id() == std::this_thread::get_id()) fault("the dispatch runtime was stopped from a queue");
    }
    {
      std::unique_lock gate(gate_);
      if (phase_ == Phase::stopped) return;
      phase_ = Phase::stopped;
    }
    guard_.reset();
    io.stop();
    for (auto& thread : threads_) thread.join();
    // Destroys every closure still queued, on this thread: their destructors may post, which
    // the stopped gate drops.
    io.shutdown();
  }

  [[noreturn]] static void fault(const std::string& text) {
    UnifiedLog(std::string(UnifiedLog::engineSubsystem), "dispatch").fault(text);
    std::abort();
  }

 private:
  Pool() : guard_(asio::make_work_guard(io)) {}

  mutable std::shared_mutex gate_;
  Phase phase_ = Phase::idle;
  mutable std::mutex lifecycle_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> size_ = 0;
};

}  // namespace

DispatchRuntime::DispatchRuntime() { Pool::shared().start(); }

DispatchRuntime::~DispatchRuntime() { stop(); }

void DispatchRuntime::stop() { Pool::shared().stop(); }

bool DispatchRuntime::running() { return Pool::shared().phase() == Pool::Phase::running; }

struct DispatchQueue::Impl {
  Impl(std::string label, DispatchStrand strand) : label(std::move(label)), strand(std::move(strand)) {}
  std::string label;
  DispatchStrand strand;
};

struct DispatchQueueAccess {
  static const DispatchStrand& strand(const DispatchQueue& queue) { return queue.impl_->strand; }
};

asio::io_context& dispatchIoContext() { return Pool::shared().io; }

DispatchStrand dispatchStrand(const DispatchQueue& queue) { return DispatchQueueAccess::strand(queue); }

DispatchQueue::DispatchQueue(std::string label)
    : impl_(std::make_shared<Impl>(std::move(label), asio::make_strand(dispatchIoContext()))) {}

const std::string& DispatchQueue::label() const { return impl_->label; }

// Work refused after the stop is destroyed by the caller, outside the pool's gate: its
// destructor may post again.
void DispatchQueue::async(DispatchWork work) const {
  Pool::shared().admit([&] { asio::post(impl_->strand, std::move(work)); });
}

void DispatchQueue::asyncAfter(DispatchDuration delay, DispatchWork work) const {
  Pool::shared().admit([&] {
    auto timer = std::make_shared<asio::steady_timer>(impl_->strand, delay);
    timer->async_wait([timer, work = std::move(work)](const std::error_code& error) mutable {
      if (!error) work();
    });
  });
}

bool DispatchQueue::isCurrent() const { return impl_->strand.running_in_this_thread(); }

void DispatchQueue::sync(DispatchWork work) const {
  if (isCurrent()) {
    UnifiedLog(std::string(UnifiedLog::engineSubsystem), "dispatch")
        .fault("sync called on its own queue " + impl_->label);
    std::abort();
  }
  const Pool::Phase phase = Pool::shared().phase();
  if (phase == Pool::Phase::stopped) return;
  if (phase == Pool::Phase::idle) Pool::fault("sync before the dispatch runtime started, on " + impl_->label);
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
  try {
    finished.get();
  } catch (const std::future_error& error) {
    // The runtime stopped first and destroyed the work unrun.
    if (error.code() != std::future_errc::broken_promise) throw;
  }
}

unsigned DispatchQueue::poolSize() { return Pool::shared().size(); }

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
