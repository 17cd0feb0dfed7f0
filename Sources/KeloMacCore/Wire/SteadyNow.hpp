#pragma once

#include <chrono>
#include <functional>

namespace velmora {

// A monotonic time source. Expiries and deadlines read it so that a change of the wall clock
// neither ends nor prolongs anything; tests hand in a clock they move by hand.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

inline SteadyNow systemSteadyNow() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace velmora
