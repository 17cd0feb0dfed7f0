#pragma once

#include <memory>
#include <string>

#include "KeloMacCore/Platform/DispatchQueue.hpp"

namespace velmora {

// A serial queue on a thread of its own, for long work that would hold a thread of the shared
// pool (video conversion and encoding). Work runs one item at a time in the order posted. The
// destructor drops work not yet started and joins the thread (or lets it finish on its own when
// called from it); work therefore captures its owner weakly.
class SerialThread {
 public:
  explicit SerialThread(std::string name);
  ~SerialThread();
  SerialThread(const SerialThread&) = delete;
  SerialThread& operator=(const SerialThread&) = delete;

  void async(DispatchWork work) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora
