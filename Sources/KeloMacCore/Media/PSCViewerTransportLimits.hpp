#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"

namespace velmora {

class TLSClientContext;

// Time limits. Deadlines, ping and keyframe spacing follow the clock; the tick and the quellan
// confirmation delay are real time. Tests shorten the tick and move a manual clock.
struct PSCViewerTransportTiming {
  static constexpr std::chrono::nanoseconds defaultStartupBudget{8'000'000'000};
  static constexpr std::chrono::nanoseconds idleTimeout{8'000'000'000};
  static constexpr std::chrono::nanoseconds pingInterval{2'000'000'000};
  static constexpr std::chrono::nanoseconds keyframeSpacing{500'000'000};

  DispatchDuration tick = std::chrono::seconds(1);
  DispatchDuration quellanConfirmationDelay = std::chrono::milliseconds(100);
  const Clock* clock = &SystemClock::shared();
  // TLS for unified relays: the system trust store with the relay's name, unless replaced.
  std::function<std::shared_ptr<const TLSClientContext>(const std::string& serverName)> relayTLS;

  // The clock's reading in nanoseconds, as deadlines are kept.
  std::uint64_t now() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock->now().time_since_epoch()).count());
  }
  // `time` plus `duration`, saturating.
  static std::uint64_t after(std::uint64_t time, std::uint64_t duration) {
    return time > UINT64_MAX - duration ? UINT64_MAX : time + duration;
  }
};

// Size limits of one media attempt.
struct PSCViewerTransportLimits {
  static constexpr std::int64_t maxPendingSends = 128;
  static constexpr std::size_t receiveMaximum = 65'536;
  static constexpr std::size_t maxFileMessage = 557'068;
  static constexpr std::size_t minFileMessage = 8;
  static constexpr double minStartupTimeout = 1.0;
  static constexpr double maxStartupTimeout = 8.0;
};

}  // namespace velmora
