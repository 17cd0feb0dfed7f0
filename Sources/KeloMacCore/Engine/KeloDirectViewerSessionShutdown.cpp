/*
 * Brings the session to rest for quitting: the gateway stops first, hosts and channels follow, and
 * the drain then waits, within one deadline, for released objects to be freed and the audio queue
 * to run its marker. released feeds that drain throughout the session's life, as routes, media and
 * pipelines are let go.
 */
#include <cmath>
#include <utility>

#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"
#include "KeloMacCore/Engine/KeloEngineDrain.hpp"
#include "KeloMacCore/Host/KeloIncomingHost.hpp"
#include "KeloMacCore/Media/AppleRemoteAudio.hpp"

namespace velmora {

// The weak reference lets the drain notice when the last owner is gone without keeping the object
// alive itself.
void KeloDirectViewerSession::released(std::weak_ptr<const void> owner) { drain_->release(std::move(owner)); }

void KeloDirectViewerSession::shutdown(double timeoutSeconds, QuiescenceCompletion completion) {
  const bool valid = std::isfinite(timeoutSeconds) && timeoutSeconds >= minQuiescenceTimeout &&
                     timeoutSeconds <= maxQuiescenceTimeout;
  if (!valid) {
    // Even this refusal is delivered on the queue, so the completion does not run inside the call.
    queue_.async([completion = std::move(completion)] { completion(GatewayQuiescenceResult::invalidTimeout); });
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeoutSeconds));
  // The gateway stop tells the peers first; the host side and the audio are let go after it.
  auto drain = [weak = weak_from_this(), deadline, completion = std::move(completion)](
                   GatewayQuiescenceResult result) mutable {
    auto self = weak.lock();
    if (!self) return;
    if (result != GatewayQuiescenceResult::quiesced) return completion(result);
    // Hops once more, so the wait begins after shutDownOnQueue even when no client was retiring.
    self->queue_.async([weak, deadline, completion = std::move(completion)]() mutable {
      auto engine = weak.lock();
      if (!engine) return;
      engine->drain_->wait({engine->channels_->audioQueue()}, deadline, [completion = std::move(completion)](bool quiet) {
        // quiet is false when the deadline passed with an object still alive or the audio marker
        // not yet run.
        completion(quiet ? GatewayQuiescenceResult::quiesced : GatewayQuiescenceResult::timedOut);
      });
    });
  };
  stopGatewayAndQuiesce(timeoutSeconds, std::move(drain));
  queue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->shutDownOnQueue();
  });
}

void KeloDirectViewerSession::shutDownOnQueue() {
  shutDown_ = true;
  hosts_->shutdown();
  channels_->shutdown();
}

}  // namespace velmora
