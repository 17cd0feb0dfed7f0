#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "KeloMacCore/Gateway/GatewayTransportError.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"

namespace velmora {

// The gateway clients a restart or a stop replaced, until each reports that it went quiet, and
// the waits of a stop for them. A client that does not report quiet is asked again later, so one
// that goes quiet late stops counting against the limit instead of blocking registration for
// good. Every wait belongs to one revision: a restart supersedes the waits begun before it.
// Lives on the engine's queue.
class KeloGatewayRetirement : public std::enable_shared_from_this<KeloGatewayRetirement> {
 public:
  using Completion = std::function<void(GatewayQuiescenceResult)>;
  // One replaced client, asked to stop and report once it went quiet or the timeout passed.
  using Quiesce = std::function<void(double timeoutSeconds, Completion completion)>;

  struct Timing {
    double quiescence = 8.0;  // seconds given to each replaced client when it is retired
    DispatchDuration retryDelay = std::chrono::seconds(1);
    DispatchDuration poll = std::chrono::milliseconds(10);  // how often a wait checks its deadline
    std::size_t maxRetiring = 31;                           // beyond it a start is refused
    std::size_t maxWaits = 16;
  };

  static std::shared_ptr<KeloGatewayRetirement> make(DispatchQueue queue, Timing timing, const Clock& clock);

  // The deadline (uptime nanoseconds) `timeoutSeconds` after `start`; none when it overflows.
  static std::optional<std::uint64_t> deadline(std::uint64_t start, double timeoutSeconds);
  std::uint64_t uptimeNanos() const;

  void retire(Quiesce client);
  std::size_t retiring() const { return retiring_.size(); }
  bool overLimit() const { return retiring_.size() > timing_.maxRetiring; }

  // A start: every wait begun so far completes superseded.
  void supersede();
  // Completes once every client retiring now went quiet (or with the first other answer), or
  // timedOut at the deadline, or superseded by a start, or queueLimit at once with too many waits.
  void wait(double timeoutSeconds, std::uint64_t deadline, Completion completion);

  struct Key {};
  KeloGatewayRetirement(Key, DispatchQueue queue, Timing timing, const Clock& clock);

 private:
  struct Wait {
    std::uint64_t revision = 0;
    std::uint64_t deadline = 0;  // uptime nanoseconds
    std::shared_ptr<DispatchTimer> timer;
    Completion completion;
    std::set<std::uint64_t> remaining;
    std::optional<GatewayQuiescenceResult> failure;
  };

  template <class Body>
  auto hop(Body body) {
    return hopTo(weak_from_this(), queue_, std::move(body));
  }
  void ask(std::uint64_t key);
  void arm(std::uint64_t key);
  void answer(std::uint64_t wait, std::uint64_t client, GatewayQuiescenceResult result);
  void check();
  void finish(std::uint64_t key, GatewayQuiescenceResult result);

  const DispatchQueue queue_;
  const Timing timing_;
  const Clock& clock_;
  // Clients, waits and revisions are keyed by one counter: the keys only have to differ from
  // each other, so they need no randomness that could fail or repeat.
  std::uint64_t keys_ = 0;
  std::uint64_t revision_ = 0;
  std::map<std::uint64_t, Quiesce> retiring_;
  std::map<std::uint64_t, Wait> waits_;
};

}  // namespace velmora
