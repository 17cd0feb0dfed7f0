#pragma once

#include <functional>

namespace velmora {

// The user-interface thread, where every observable model changes. The application implements it
// over the Qt event loop; tests pump a queue by hand.
class MainQueue {
 public:
  using Work = std::move_only_function<void()>;

  virtual ~MainQueue() = default;
  // Safe from any thread; work runs later on the main thread, in posting order.
  virtual void post(Work work) = 0;
  virtual bool isCurrent() const = 0;
};

}  // namespace velmora
