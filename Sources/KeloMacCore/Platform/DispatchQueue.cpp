#include "KeloMacCore/Platform/DispatchQueue.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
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

// The context and thread of a queue that has a thread of its own. The thread runs until the
// queue lets go (and the work it left ran) or the runtime stops; the last holder joins it, or it
// leaves on its own when that is the thread itself.
class Lane {
 public:
  asio::io_context io{1};

  static std::shared_ptr<Lane> start(const std::string& name);

  ~Lane() { leave(); }

  void release() {
    std::lock_guard lock(mutex_);
    guard_.reset();
  }

  void stop() {
    io.stop();
    leave();
  }

 private:
  void leave() {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  std::mutex mutex_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io);
  std::thread thread_;
};

// One io_context for the whole process, run by a pool as wide as the machine. One core thread
// runs it all the time; the others are helpers that wait outside the context, on a lock of their
// own. While the core thread is busy, a watch looks every millisecond; when nothing
// started since its last look, it calls a helper in, which runs what is ready (the reactor's
// timers and sockets too) until nothing is, or the core thread took another turn. An idle thread
// waiting inside the context is woken by every post made while another runs: with a second core
// thread each hop of a transfer went to
// the sleeping one (a futex or reactor wake per hop, the items bouncing between two caches), which
// cost a quarter more CPU than one thread for the same speed; eight such threads ran it at a third
// of the speed. Now hops wake nobody while one thread keeps up, and a long item, timer handler or
// socket completion (a screen grab, a slow disk, a test's blocking wait) leaves the other queues'
// work without a thread for little more than a millisecond.
// The strands' turns wait in a run queue of the pool's own, not in the context's: the context
// polls its reactor (a system call) before each handler it runs whenever another is queued, which
// was most of a transfer's system calls, one per hop. The core thread takes up to
// `turnsBetweenLooks` turns, then lets the context run what its reactor has ready.
// What the watch sees: whatever a queue's strand runs (its items, timer handlers and socket
// completions alike), through the strand's WatchedExecutor; the pool runs nothing outside a strand
// but the reactor itself.
// The context is never destroyed: queues, timers and sockets built on it may live in statics that
// outlive main, and they must still find it (stopped) when they go.
thread_local bool onCoreThread = false;
thread_local bool inPool = false;  // a core thread or a helper

class Pool {
 public:
  enum class Phase { idle, running, stopped };

  static constexpr unsigned coreThreads = 1;
  static constexpr unsigned minimumWidth = 2;  // a helper for a long item even on one processor
  // Sockets and timers wait for at most this many turns while work keeps coming.
  static constexpr std::size_t turnsBetweenLooks = 64;

  static Pool& shared() {
    static Pool* pool = new Pool;
    return *pool;
  }

  PoolContext io;

  unsigned size() const { return size_; }

  // A lane the stop must end too; false once the pool stopped.
  bool adopt(const std::shared_ptr<Lane>& lane) {
    std::lock_guard lock(lifecycle_);
    if (phase() == Phase::stopped) return false;
    std::erase_if(lanes_, [](const std::weak_ptr<Lane>& held) { return held.expired(); });
    lanes_.push_back(lane);
    return true;
  }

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

  // Work posted, started and ended: the watch is armed while every core thread is busy. Helpers
  // do not count: they never wait in the context, so only an idle core thread runs the reactor.
  void itemPosted() {
    if (coreBusy_.load(std::memory_order_relaxed) >= coreThreads) arm();
  }
  void itemStarted() {
    started_.fetch_add(1, std::memory_order_relaxed);
    // Sequentially consistent with the watch's disarming: one of the two sees the other.
    if (!onCoreThread) return;
    coreTurns_.store(coreTurns_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (coreBusy_.fetch_add(1) + 1 >= coreThreads) arm();
  }
  void itemEnded() {
    if (onCoreThread) coreBusy_.fetch_sub(1, std::memory_order_relaxed);
  }

  void submit(std::move_only_function<void()> turn) {
    bool wake = false;
    {
      std::lock_guard lock(runLock_);
      ready_.push_back(std::move(turn));
      wake = wakeNeeded();
    }
    if (wake) postWake();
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
    const unsigned count = threadCount();
    size_ = count;
    threads_.reserve(count);
    if (count > coreThreads) {
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "velmora-watch");
        watching();
      });
    }
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this, helper = i >= coreThreads] {
        pthread_setname_np(pthread_self(), "velmora-queue");
        inPool = true;
        if (helper) {
          helping();
        } else {
          onCoreThread = true;
          running();
        }
      });
    }
  }

  void stop() {
    std::lock_guard lock(lifecycle_);
    for (const auto& thread : threads_) {
      if (thread.get_id() == std::this_thread::get_id()) fault("the dispatch runtime was stopped from a queue");
    }
    stopLocked(false);
  }

  // exit() skips the runtime's owner, so without this the pool would go on running work while
  // the process tears its statics down. From a queue's own work the other threads are stopped
  // and joined; the exiting one goes on to the end of the process.
  void stopAtExit() {
    std::lock_guard lock(lifecycle_);
    bool fromPool = false;
    for (const auto& thread : threads_) fromPool = fromPool || thread.get_id() == std::this_thread::get_id();
    stopLocked(fromPool);
  }

  // `fromPool`: the calling thread is one of the pool's, which cannot join itself; it goes on,
  // and what is still queued is left alone rather than destroyed under the running item.
  void stopLocked(bool fromPool) {
    std::vector<std::shared_ptr<Lane>> lanes;
    {
      std::unique_lock gate(gate_);
      if (phase_ == Phase::stopped) return;
      for (const auto& held : std::exchange(lanes_, {}))
        if (auto lane = held.lock()) lanes.push_back(std::move(lane));
      // Before the phase changes: an item running on a lane when the stop begins is its last.
      for (const auto& lane : lanes) lane->io.stop();
      phase_ = Phase::stopped;
    }
    guard_.reset();
    ending_.store(true);
    io.stop();
    {
      std::lock_guard parked(parkLock_);
      stopping_ = true;
    }
    parked_.notify_all();
    watch_.notify_all();
    for (auto& thread : threads_) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else if (thread.joinable()) {
        thread.join();
      }
    }
    // Their queued work is destroyed with the lane, by its last holder.
    for (const auto& lane : lanes) lane->stop();
    if (fromPool) return;
    // Destroys every closure still queued, on this thread: their destructors may post, which
    // the stopped gate drops.
    io.shutdown();
    for (;;) {
      std::deque<std::move_only_function<void()>> left;
      {
        std::lock_guard lock(runLock_);
        left.swap(ready_);
      }
      if (left.empty()) break;
    }
  }

  // The machine's concurrency; VELMORA_DISPATCH_THREADS (1 to 256) sets another width, so that
  // benchmarks can compare widths in one run.
  static unsigned threadCount() {
    if (const char* text = std::getenv("VELMORA_DISPATCH_THREADS")) {
      char* end = nullptr;
      const unsigned long wanted = std::strtoul(text, &end, 10);
      if (end != text && *end == '\0' && wanted >= 1 && wanted <= 256) return static_cast<unsigned>(wanted);
    }
    return std::max(minimumWidth, std::thread::hardware_concurrency());
  }

  [[noreturn]] static void fault(const std::string& text) {
    UnifiedLog(std::string(UnifiedLog::engineSubsystem), "dispatch").fault(text);
    std::abort();
  }

 private:
  Pool() : guard_(asio::make_work_guard(io)) {}

  void arm() {
    if (size_ <= coreThreads || armed_.load()) return;
    {
      std::lock_guard parked(parkLock_);
      if (armed_.exchange(true, std::memory_order_relaxed)) return;
    }
    watch_.notify_one();
  }

  void watching() {
    std::unique_lock parked(parkLock_);
    for (;;) {
      watch_.wait(parked, [&] { return stopping_ || armed_.load(std::memory_order_relaxed); });
      if (stopping_) return;
      const unsigned seen = started_.load(std::memory_order_relaxed);
      if (watch_.wait_for(parked, std::chrono::milliseconds(1), [&] { return stopping_; })) return;
      if (coreBusy_.load() < coreThreads) {
        armed_.store(false);
        // A core thread that took work after the look found the watch still armed.
        if (coreBusy_.load() < coreThreads) continue;
        armed_.store(true);
      }
      // Nothing started: items may wait, and with the core thread held nobody runs the reactor, so
      // expired timers and socket events wait unseen. A helper polls all of them.
      const bool stalled = started_.load(std::memory_order_relaxed) == seen;
      if (stalled && calls_ + helping_.load(std::memory_order_relaxed) < size_ - coreThreads) {
        ++calls_;
        parked_.notify_one();
      }
    }
  }

  // Under runLock_: the first queued turn, or none.
  std::move_only_function<void()> nextTurn() {
    if (ready_.empty()) return {};
    auto turn = std::move(ready_.front());
    ready_.pop_front();
    return turn;
  }

  // Under runLock_: true when the core thread sleeps with turns queued and no wake on its way.
  bool wakeNeeded() {
    const bool needed = coreSleeping_ && !wakePosted_ && !ready_.empty();
    wakePosted_ = wakePosted_ || needed;
    return needed;
  }

  // The core thread sleeps in the reactor, where a handler wakes it. A helper polling the context
  // may take that handler instead: it then takes one turn and, before it runs it, wakes the core
  // thread again for the rest, so that no turn waits behind a long one the helper took.
  void postWake() {
    asio::post(io, [this] {
      if (onCoreThread) {
        {
          std::lock_guard lock(runLock_);
          wakePosted_ = false;
        }
        runReady(turnsBetweenLooks);
        return;
      }
      std::move_only_function<void()> turn;
      bool again = false;
      {
        std::lock_guard lock(runLock_);
        wakePosted_ = false;
        turn = nextTurn();
        again = wakeNeeded();
      }
      if (again) postWake();
      if (turn && !ending_.load(std::memory_order_relaxed)) turn();
    });
  }

  // Up to `limit` strand turns from the run queue, one at a time, so that a helper can take the
  // next while this thread is held in a long one.
  std::size_t runReady(std::size_t limit) {
    std::size_t ran = 0;
    while (ran < limit && !ending_.load(std::memory_order_relaxed)) {
      std::move_only_function<void()> turn;
      {
        std::lock_guard lock(runLock_);
        turn = nextTurn();
      }
      if (!turn) break;
      turn();
      ++ran;
    }
    return ran;
  }

  void running() {
    while (!ending_.load(std::memory_order_relaxed)) {
      if (runReady(turnsBetweenLooks) > 0) {
        io.poll();
        continue;
      }
      {
        std::lock_guard lock(runLock_);
        if (!ready_.empty()) continue;
        coreSleeping_ = true;
      }
      io.run_one();
      std::lock_guard lock(runLock_);
      coreSleeping_ = false;
    }
  }

  void helping() {
    for (;;) {
      {
        std::unique_lock parked(parkLock_);
        parked_.wait(parked, [&] { return stopping_ || calls_ > 0; });
        if (stopping_) return;
        --calls_;
        helping_.fetch_add(1, std::memory_order_relaxed);
      }
      // Only what is ready now, and only while the core thread is held in the turn it was held in
      // when this helper came: a helper never waits inside the context, where every post would
      // wake it, and never goes on beside a core thread that moved on, the two taking turns from
      // each other for the rest of a transfer.
      const unsigned held = coreTurns_.load(std::memory_order_relaxed);
      while (!ending_.load(std::memory_order_relaxed) && coreTurns_.load(std::memory_order_relaxed) == held &&
             (runReady(1) > 0 || io.poll_one() > 0)) {
      }
      helping_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  mutable std::shared_mutex gate_;
  Phase phase_ = Phase::idle;
  mutable std::mutex lifecycle_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::vector<std::weak_ptr<Lane>> lanes_;
  std::atomic<unsigned> size_ = 0;
  // Each on a line of its own: every item touches them.
  alignas(64) std::atomic<unsigned> coreBusy_ = 0;
  alignas(64) std::atomic<unsigned> started_ = 0;
  alignas(64) std::atomic<unsigned> helping_ = 0;  // helpers running the context
  alignas(64) std::atomic<unsigned> coreTurns_ = 0;  // turns the core thread started; it alone writes
  std::atomic<bool> armed_ = false;                // the watch looks every millisecond
  std::mutex parkLock_;
  std::condition_variable parked_;
  std::condition_variable watch_;
  unsigned calls_ = 0;  // helpers called and not yet in the context
  bool stopping_ = false;
  std::atomic<bool> ending_ = false;  // the threads leave; what is queued stays unrun
  std::mutex runLock_;
  std::deque<std::move_only_function<void()>> ready_;  // strands' turns
  bool coreSleeping_ = false;                           // the core thread waits in the reactor
  bool wakePosted_ = false;
};

std::shared_ptr<Lane> Lane::start(const std::string& name) {
  auto lane = std::make_shared<Lane>();
  if (!Pool::shared().adopt(lane)) {
    lane->io.stop();  // work posted after the stop is dropped as the pool drops it
    return lane;
  }
  std::lock_guard lock(lane->mutex_);
  lane->thread_ = std::thread([lane] { lane->io.run(); });
  pthread_setname_np(lane->thread_.native_handle(), name.substr(0, 15).c_str());
  return lane;
}

}  // namespace

namespace dispatch_detail {

namespace {
thread_local unsigned runDepth = 0;
}

// A strand run inline inside another (a dispatch from a handler) is the same thread's work.
WatchedRun::WatchedRun() : counted_(runDepth++ == 0) {
  if (counted_) Pool::shared().itemStarted();
}

WatchedRun::~WatchedRun() {
  --runDepth;
  if (counted_) Pool::shared().itemEnded();
}

void submit(std::move_only_function<void()> turn) { Pool::shared().submit(std::move(turn)); }

bool onPoolThread() noexcept { return inPool; }

}  // namespace dispatch_detail

DispatchRuntime::DispatchRuntime() {
  static const bool stopsAtExit = [] { return std::atexit([] { Pool::shared().stopAtExit(); }) == 0; }();
  (void)stopsAtExit;
  Pool::shared().start();
}

DispatchRuntime::~DispatchRuntime() { stop(); }

void DispatchRuntime::stop() { Pool::shared().stop(); }

bool DispatchRuntime::running() { return Pool::shared().phase() == Pool::Phase::running; }

struct DispatchQueue::Impl {
  Impl(std::string label, DispatchStrand strand, std::shared_ptr<Lane> lane = nullptr)
      : lane(std::move(lane)), label(std::move(label)), strand(std::move(strand)) {}
  ~Impl() {
    if (lane) lane->release();
  }
  std::shared_ptr<Lane> lane;  // null on the pool; first, so that it goes after the strand
  std::string label;
  DispatchStrand strand;
};

struct DispatchQueueAccess {
  static const DispatchStrand& strand(const DispatchQueue& queue) { return queue.impl_->strand; }
  static const std::shared_ptr<DispatchQueue::Impl>& impl(const DispatchQueue& queue) { return queue.impl_; }
};

asio::io_context& dispatchIoContext() { return Pool::shared().io; }

DispatchStrand dispatchStrand(const DispatchQueue& queue) { return DispatchQueueAccess::strand(queue); }

DispatchQueue::DispatchQueue(std::string label)
    : impl_(std::make_shared<Impl>(std::move(label),
                                   asio::make_strand(WatchedExecutor(dispatchIoContext().get_executor(), true)))) {}

DispatchQueue::DispatchQueue(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DispatchQueue DispatchQueue::ownThread(std::string label, std::string threadName) {
  auto lane = Lane::start(threadName);
  auto strand = asio::make_strand(WatchedExecutor(lane->io.get_executor(), false));
  return DispatchQueue(std::make_shared<Impl>(std::move(label), std::move(strand), std::move(lane)));
}

const std::string& DispatchQueue::label() const { return impl_->label; }

// Work refused after the stop is destroyed by the caller, outside the pool's gate: its
// destructor may post again.
void DispatchQueue::async(DispatchWork work) const {
  Pool::shared().admit([&] {
    asio::post(impl_->strand, std::move(work));
    // Told after it is queued: a helper called earlier could find nothing to run yet and go back
    // to sleep. A lane's work is nothing to the watch.
    if (!impl_->lane) Pool::shared().itemPosted();
  });
}

void DispatchQueue::asyncAfter(DispatchDuration delay, DispatchWork work) const {
  Pool::shared().admit([&] {
    auto timer = std::make_shared<asio::steady_timer>(impl_->strand, delay);
    timer->async_wait([timer, work = std::move(work)](const std::error_code& error) mutable {
      if (error) return;
      work();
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
  explicit State(const std::shared_ptr<DispatchQueue::Impl>& queue)
      : queue(queue->lane ? queue : nullptr), timer(queue->strand) {}
  // A lane's context must outlive the timers made on it; the pool's is never destroyed.
  std::shared_ptr<DispatchQueue::Impl> queue;
  std::mutex mutex;
  asio::steady_timer timer;
  std::uint64_t generation = 0;
  bool armed = false;
  DispatchWork handler;
};

DispatchTimer::DispatchTimer(const DispatchQueue& queue)
    : state_(std::make_shared<State>(DispatchQueueAccess::impl(queue))) {}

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
      if (!fire) return;
      fire();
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
