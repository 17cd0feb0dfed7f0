/*
 * Passes broadcast frames to one bound resource and shuts down for good at the first frame it
 * cannot accept. The first accepted frame sets the geometry, which bind() demands, so a frame must
 * arrive before a resource can attach. All state sits behind one mutex, while calls into the
 * resource run after it is released.
 */
#include "KeloMacCore/Broadcast/IOSBroadcastCaptureOwner.hpp"

#include <cmath>
#include <utility>

#include "KeloMacCore/Broadcast/IOSIncomingScreenResource.hpp"

namespace velmora {
namespace {

bool acceptable(const IOSBroadcastSampleBuffer& sample, std::uint32_t orientation) {
  using Owner = IOSBroadcastCaptureOwner;
  if (orientation != Owner::upright || !sample.dataReady || sample.sampleCount != 1 || !sample.image) return false;
  // NaN and both infinities fail isfinite; zero is a valid time.
  if (!std::isfinite(sample.presentationTime) || sample.presentationTime < 0) return false;
  const int width = sample.image.width();
  const int height = sample.image.height();
  return width >= Owner::minimumSide && width <= Owner::maximumWidth && height >= Owner::minimumSide &&
         height <= Owner::maximumHeight;
}

}  // namespace

IOSBroadcastCaptureOwner::~IOSBroadcastCaptureOwner() { stop(); }

bool IOSBroadcastCaptureOwner::receive(const IOSBroadcastSampleBuffer& sample, std::uint32_t orientation) {
  if (!acceptable(sample, orientation)) {
    stop();
    return false;
  }
  const Geometry size{sample.image.width(), sample.image.height()};
  std::shared_ptr<IOSIncomingScreenResource> resource;
  bool resized = false;
  {
    std::lock_guard guard(lock_);
    if (!active_) return false;
    // The broadcast's pixel size is fixed for the owner's life: a rotation ends it.
    resized = geometry_ && *geometry_ != size;
    if (!resized) {
      // The size is stored even with no resource bound; receive() then answers false but the owner
      // stays active.
      geometry_ = size;
      resource = resource_;
    }
  }
  // stop() locks the same non-recursive mutex, so it may run only after the block above has ended.
  if (resized) {
    stop();
    return false;
  }
  // The local shared_ptr keeps the resource alive if stop() or unbind() runs on another thread
  // meanwhile.
  return resource && resource->receive(sample);
}

std::optional<IOSBroadcastCaptureOwner::Geometry> IOSBroadcastCaptureOwner::geometry() const {
  std::lock_guard guard(lock_);
  return active_ ? geometry_ : std::nullopt;
}

bool IOSBroadcastCaptureOwner::isCurrent() const {
  std::lock_guard guard(lock_);
  return active_;
}

void IOSBroadcastCaptureOwner::stop() {
  std::shared_ptr<IOSIncomingScreenResource> resource;
  {
    std::lock_guard guard(lock_);
    active_ = false;
    geometry_.reset();
    // Taking the pointer out under the lock lets just one of several concurrent stops reach
    // finish().
    resource = std::move(resource_);
    resource_.reset();
  }
  if (resource) resource->finish(std::nullopt);
}

bool IOSBroadcastCaptureOwner::bind(std::shared_ptr<IOSIncomingScreenResource> resource, Geometry geometry) {
  std::lock_guard guard(lock_);
  if (!active_ || !geometry_ || *geometry_ != geometry || resource_) return false;
  resource_ = std::move(resource);
  return true;
}

void IOSBroadcastCaptureOwner::unbind(const IOSIncomingScreenResource* resource) {
  std::shared_ptr<IOSIncomingScreenResource> released;
  {
    std::lock_guard guard(lock_);
    // A late unbind from an earlier resource must not detach the one bound now.
    if (resource_.get() != resource) return;
    released = std::move(resource_);
    resource_.reset();
  }
  // The last reference may go here, outside the lock.
}

}  // namespace velmora
