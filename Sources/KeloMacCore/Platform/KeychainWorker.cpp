/*
 * Runs submitted pieces one by one on a runner thread while a second thread, the watchdog,
 * enforces their deadlines. Both share the queue, the running job and the stop flag under one
 * mutex and sleep on one condition variable. Whichever thread first sets a job's `answered` flag
 * delivers its reply, so a caller never hears twice. Callbacks run with the mutex released.
 */
#include "KeloMacCore/Platform/KeychainWorker.hpp"

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Secret Service calls take the thread's current GCancellable (see SecretServiceKeychain), so
// cancelling a piece's one ends whatever D-Bus call it is waiting in.
struct KeychainWorker::Impl {
  struct Job {
    std::move_only_function<Answer()> work;
    Answer unanswered;
    Clock::time_point deadline;
    GCancellable* cancellable = g_cancellable_new();
    std::atomic<bool> answered{false};

    ~Job() { g_object_unref(cancellable); }
  };

  std::chrono::milliseconds timeout;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Job>> waiting;
  std::shared_ptr<Job> running;
  bool stopping = false;
  std::thread runner;
  std::thread watchdog;

  void runPieces() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || !waiting.empty(); });
      if (stopping) return;
      running = std::move(waiting.front());
      waiting.pop_front();
      // This second reference keeps the job alive outside the lock, while `running` lets the
      // watchdog and the destructor reach it.
      std::shared_ptr<Job> job = running;
      lock.unlock();

      g_cancellable_push_current(job->cancellable);
      // The work returns its reply instead of sending it, so a result that comes after the
      // deadline can be dropped.
      Answer answer = job->work();
      g_cancellable_pop_current(job->cancellable);
      if (!job->answered.exchange(true)) answer();

      lock.lock();
      running.reset();
    }
  }

  // Answers every piece whose deadline passed and cancels the running one's calls.
  void watchDeadlines() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      const auto now = Clock::now();
      std::vector<std::shared_ptr<Job>> expired;
      // The `answered` test keeps a piece that was timed out but is still unwinding from expiring
      // again on each pass.
      if (running && !running->answered && running->deadline <= now) expired.push_back(running);
      while (!waiting.empty() && waiting.front()->deadline <= now) {  // deadlines grow in order
        expired.push_back(std::move(waiting.front()));
        waiting.pop_front();
      }
      if (!expired.empty()) {
        lock.unlock();
        for (auto& job : expired) {
          // Claimed before the cancel, so the piece that the cancel wakes never answers too.
          const bool claimed = !job->answered.exchange(true);
          g_cancellable_cancel(job->cancellable);
          if (claimed) job->unanswered();
        }
        lock.lock();
        continue;
      }
      std::optional<Clock::time_point> next;
      if (running && !running->answered) next = running->deadline;
      // With a 10 s timeout, pieces given at 0 s and 3 s expire at 10 s and 13 s. Once the first
      // is answered, the wait is set by the second, even if the first still occupies the runner.
      if (!waiting.empty() && (!next || waiting.front()->deadline < *next)) next = waiting.front()->deadline;
      if (next) {
        changed.wait_until(lock, *next);
      } else {
        changed.wait(lock);
      }
    }
  }
};

KeychainWorker::KeychainWorker(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
  // The raw pointer stays valid because the destructor joins both threads before `impl_` is
  // released.
  impl_->runner = std::thread([impl = impl_.get()] { impl->runPieces(); });
  impl_->watchdog = std::thread([impl = impl_.get()] { impl->watchDeadlines(); });
}

KeychainWorker::~KeychainWorker() {
  std::shared_ptr<Impl::Job> running;
  std::deque<std::shared_ptr<Impl::Job>> dropped;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    running = impl_->running;
    // Swapped into a local, the dropped jobs are destroyed only after both joins, outside the
    // mutex.
    dropped.swap(impl_->waiting);
  }
  impl_->changed.notify_all();
  if (running) {
    // Set before the cancel, so the piece it wakes finds itself already answered and stays silent.
    running->answered = true;
    g_cancellable_cancel(running->cancellable);
  }
  impl_->runner.join();
  impl_->watchdog.join();
}

void KeychainWorker::submit(std::move_only_function<Answer()> work, Answer unanswered) {
  auto job = std::make_shared<Impl::Job>();
  job->work = std::move(work);
  job->unanswered = std::move(unanswered);
  job->deadline = Clock::now() + impl_->timeout;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->waiting.push_back(std::move(job));
  }
  // Both threads wait on this variable; waking just one could rouse the watchdog and leave the
  // runner asleep.
  impl_->changed.notify_all();
}

}  // namespace velmora
