#pragma once

#include <functional>
#include <memory>

#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"

namespace velmora {

class MainQueue;

// A one-shot timer whose work runs on the main thread, so that main-thread owners can keep their
// timeouts on a clock a test moves by hand. Scheduling again replaces the previous work; once
// cancel() returns (or the timer is gone) the old work never runs. Main thread only.
class MainThreadTimer {
 public:
  using Work = std::move_only_function<void()>;

  virtual ~MainThreadTimer() = default;
  virtual void schedule(Clock::Duration after, Work work) = 0;
  virtual void cancel() = 0;
};

// Real time: a dispatch timer whose expiry hops to the main queue.
class DispatchMainThreadTimer final : public MainThreadTimer {
 public:
  DispatchMainThreadTimer(const DispatchQueue& queue, MainQueue& main);
  ~DispatchMainThreadTimer() override;

  void schedule(Clock::Duration after, Work work) override;
  void cancel() override;

 private:
  struct Pending;
  std::shared_ptr<Pending> pending_;  // touched on the main thread only
  DispatchTimer timer_;
  MainQueue& main_;
};

}  // namespace velmora
