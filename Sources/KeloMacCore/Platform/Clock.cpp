/*
 * Gives the process one shared system clock, built on first use.
 */
#include "KeloMacCore/Platform/Clock.hpp"

namespace velmora {

SystemClock& SystemClock::shared() {
  static SystemClock clock;
  return clock;
}

}  // namespace velmora
