#include "KeloMacCore/Routes/TCPPunchGatherer.hpp"

#include <cmath>

namespace velmora {

std::expected<std::shared_ptr<TCPPunchGatherer>, TCPPunchError> TCPPunchGatherer::make(
    TCPPunchObservationEndpoint observationEndpoint, std::int64_t count, double timeoutSeconds,
    Authorization authorization) {
  if (count < minCount || count > maxCount || !std::isfinite(timeoutSeconds) || timeoutSeconds < minTimeout ||
      timeoutSeconds > maxTimeout) {
    return std::unexpected(TCPPunchError::invalidConfiguration);
  }
  if (!authorization) authorization = [] { return true; };
  return std::shared_ptr<TCPPunchGatherer>(
      new TCPPunchGatherer(std::move(observationEndpoint), count, timeoutSeconds, std::move(authorization)));
}

std::expected<std::shared_ptr<TCPPunchGatherer>, TCPPunchError> TCPPunchGatherer::make(
    const TCPPunchCandidate& observer, std::int64_t count, double timeoutSeconds) {
  return make(TCPPunchObservationEndpoint(observer), count, timeoutSeconds);
}

TCPPunchGatherer::TCPPunchGatherer(TCPPunchObservationEndpoint endpoint, std::int64_t count, double timeout,
                                   Authorization authorization)
    : endpoint_(std::move(endpoint)),
      count_(count),
      timeout_(timeout),
      queue_("velmora.apple.tcp-punch.gather"),
      authorization_(std::move(authorization)) {}

TCPPunchGatherer::~TCPPunchGatherer() = default;

void TCPPunchGatherer::start(Completion) {}
void TCPPunchGatherer::cancel() {}
void TCPPunchGatherer::begin(Completion) {}
void TCPPunchGatherer::collected(bool) {}
void TCPPunchGatherer::finish(Result) {}

}  // namespace velmora
