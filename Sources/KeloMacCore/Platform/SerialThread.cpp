/*
 * Runs queued closures one at a time, in order, on a dedicated thread. async appends under the
 * mutex and wakes the loop; destruction sets stopping, discards work not yet started and waits for
 * a closure still running.
 */
#include "KeloMacCore/Platform/SerialThread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velmora {

struct SerialThread::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<DispatchWork> work;
  bool stopping = false;
  std::thread thread;

  static void run(const std::shared_ptr<State>& state) {
    for (;;) {
      DispatchWork next;
      {
        std::unique_lock lock(state->mutex);
        state->wake.wait(lock, [&] { return state->stopping || !state->work.empty(); });
        if (state->stopping) return;
        next = std::move(state->work.front());
        state->work.pop_front();
      }
      next();
    }
  }
};

SerialThread::SerialThread(std::string name) : state_(std::make_shared<State>()) {
  // The thread shares ownership of the state, so a detached loop can still read stopping after the
  // SerialThread is gone.
  state_->thread = std::thread([state = state_] { State::run(state); });
  // Linux limits thread names to 15 characters.
  pthread_setname_np(state_->thread.native_handle(), name.substr(0, 15).c_str());
}

SerialThread::~SerialThread() {
  // Declared outside the lock: destroying a closure may run code that calls async, which takes the
  // same mutex.
  std::deque<DispatchWork> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->work);
  }
  state_->wake.notify_one();
  // Destroyed from its own closure, the thread cannot join itself.
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

void SerialThread::async(DispatchWork work) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->work.push_back(std::move(work));
  }
  state_->wake.notify_one();
}

}  // namespace velmora
