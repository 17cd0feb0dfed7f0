#pragma once

#include "KeloMacCore/Platform/MainQueue.hpp"

namespace velmora {

// The main queue of the application: work posted from any thread runs on the Qt event loop of the
// main thread, in posting order. Work posted once the application object is gone is dropped.
class QtMainQueue final : public MainQueue {
 public:
  void post(Work work) override;
  bool isCurrent() const override;
};

}  // namespace velmora
