#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "KeloMacCore/Gateway/GatewayTransportError.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"

namespace velmora {

// The connections a registered gateway client has let go of but that have not reported quiet yet,
// and the owner's waits for all of them to go quiet. Lives on the client's queue: every method
// but make() must be called there, and every completion runs there.
//
// A retiree whose quiescence request ends without `quiesced` is asked again after `retryDelay`,
// so one that goes quiet late is still dropped and stops counting against the start limit.
class GatewayRetirement : public std::enable_shared_from_this<GatewayRetirement> {
 public:
  using Completion = std::function<void(GatewayQuiescenceResult)>;
  // A retiree's stop-and-quiesce: timeout in seconds and a completion called once, on any thread.
  using Quiesce = std::function<void(double timeoutSeconds, Completion)>;
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Limits {
    double retireTimeout = 8.0;                      // each request to one retiree
    std::size_t maxRetiring = 31;                    // a start beyond this refuses to dial
    std::size_t maxWaits = 16;                       // pending owner waits
    DispatchDuration poll = std::chrono::milliseconds(10);
    DispatchDuration retryDelay = std::chrono::seconds(1);  // before asking a late retiree again
  };

  // `sendsOutstanding` tells whether the owner's own sends are still out (read on the queue).
  static std::shared_ptr<GatewayRetirement> make(DispatchQueue queue, Limits limits,
                                                 std::function<bool()> sendsOutstanding);

  void retire(Quiesce retiree);
  std::size_t retiringCount() const { return retiring_.size(); }
  bool overLimit() const { return retiring_.size() > limits_.maxRetiring; }

  // A new start: every pending wait ends with `superseded`.
  void supersede();
  // Waits until every current retiree reported quiet and no owner send is outstanding, or the
  // deadline passes. `queueLimit` at once when too many waits are pending.
  void wait(TimePoint deadline, double timeoutSeconds, Completion completion);
  std::size_t pendingWaits() const { return waits_.size(); }

  const Limits& limits() const { return limits_; }

  GatewayRetirement(DispatchQueue queue, Limits limits, std::function<bool()> sendsOutstanding);

 private:
  struct Retiree {
    Quiesce quiesce;
    std::unique_ptr<DispatchTimer> retry;
  };
  struct Wait {
    std::uint64_t revision;
    TimePoint deadline;
    std::unique_ptr<DispatchTimer> timer;
    Completion completion;
    std::set<std::uint64_t> remaining;
    std::optional<GatewayQuiescenceResult> failure;
  };

  void ask(std::uint64_t key);
  void onRetireReport(std::uint64_t key, GatewayQuiescenceResult result);
  void onWaitReport(std::uint64_t wait, std::uint64_t key, GatewayQuiescenceResult result);
  void dropQuiet(std::uint64_t key);
  void armPoll(std::uint64_t wait);
  void check();
  void finish(std::uint64_t wait, GatewayQuiescenceResult result);
  // Wraps a completion so that it hops to the queue and does nothing once this object is gone.
  Completion onQueue(std::function<void(GatewayRetirement&, GatewayQuiescenceResult)> report);

  const DispatchQueue queue_;
  const Limits limits_;
  const std::function<bool()> sendsOutstanding_;
  std::map<std::uint64_t, Retiree> retiring_;
  std::map<std::uint64_t, Wait> waits_;
  std::uint64_t nextKey_ = 0;
  std::uint64_t revision_ = 0;
};

}  // namespace velmora
