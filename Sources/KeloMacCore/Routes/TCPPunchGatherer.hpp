#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Routes/TCPPunchMappingPool.hpp"
#include "KeloMacCore/Routes/TCPPunchObservationEndpoint.hpp"
#include "KeloMacCore/Wire/TCPPunchCandidate.hpp"
#include "KeloMacCore/Wire/TCPPunchError.hpp"

namespace velmora {

class PunchObservation;

// One run that learns this side's public TCP mappings: `count` parallel connections to the
// observation service, each from a fresh reusable local port; every connection that answers
// with its public address stays open and becomes one mapping of the pool.
class TCPPunchGatherer : public std::enable_shared_from_this<TCPPunchGatherer> {
 public:
  using Authorization = std::function<bool()>;
  using Result = std::expected<std::shared_ptr<TCPPunchMappingPool>, TCPPunchError>;
  using Completion = std::function<void(Result)>;

  static constexpr std::int64_t minCount = 1;
  static constexpr std::int64_t maxCount = 24;
  static constexpr double minTimeout = 0.05;  // seconds
  static constexpr double maxTimeout = 8.0;

  // invalidConfiguration unless 1 <= count <= 24 and the timeout is finite and within 0.05 ... 8 s.
  // The authorization is asked before each step; false withdraws the run (always true if empty).
  static std::expected<std::shared_ptr<TCPPunchGatherer>, TCPPunchError> make(
      TCPPunchObservationEndpoint observationEndpoint, std::int64_t count, double timeoutSeconds,
      Authorization authorization = {});
  // The same with a candidate as the service's address.
  static std::expected<std::shared_ptr<TCPPunchGatherer>, TCPPunchError> make(const TCPPunchCandidate& observer,
                                                                              std::int64_t count,
                                                                              double timeoutSeconds);
  ~TCPPunchGatherer();
  TCPPunchGatherer(const TCPPunchGatherer&) = delete;
  TCPPunchGatherer& operator=(const TCPPunchGatherer&) = delete;

  // Runs once: the completion is called exactly once, on queue(), with the pool or with cancelled,
  // timeout (nothing mapped by the deadline) or network (every observation failed). A second
  // start is ignored and its completion never called. The owner keeps the gatherer until the
  // completion: releasing it stops the run and closes its sockets.
  void start(Completion completion);
  // Any queue. Before start, a later start completes with cancelled without connecting.
  void cancel();

  const DispatchQueue& queue() const { return queue_; }
  const TCPPunchObservationEndpoint& endpoint() const { return endpoint_; }
  std::int64_t count() const { return count_; }
  double timeout() const { return timeout_; }

 private:
  TCPPunchGatherer(TCPPunchObservationEndpoint endpoint, std::int64_t count, double timeout,
                   Authorization authorization);

  void begin(Completion completion);
  void collected(bool deadline);
  void finish(Result result);

  const TCPPunchObservationEndpoint endpoint_;
  const std::int64_t count_;
  const double timeout_;
  DispatchQueue queue_;
  Authorization authorization_;

  // Queue only.
  std::vector<std::shared_ptr<PunchObservation>> observations_;
  std::unique_ptr<DispatchTimer> timer_;
  Completion completion_;
  bool started_ = false;
  bool finished_ = false;
  bool cancelledBeforeStart_ = false;
};

}  // namespace velmora
