#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "KeloMacCore/Media/ApplePixelBuffer.hpp"

namespace velmora {

class IOSIncomingScreenResource;

// One frame of the screen broadcast as the broadcast process delivers it.
struct IOSBroadcastSampleBuffer {
  bool dataReady = true;
  int sampleCount = 1;
  ApplePixelBuffer image;  // empty: the sample carries no picture
  // Seconds; NaN stands for an invalid time, an infinity for one that is not numeric.
  double presentationTime = 0;
};

// The link between the broadcast's frames and at most one host resource. The first accepted frame
// fixes the broadcast's pixel size for the owner's life; a frame that is not upright, not a single
// ready picture with a usable time, outside 16 x 16 ... 7680 x 4320, or of another size stops the
// owner for good, and with it the bound resource, silently. Any thread.
class IOSBroadcastCaptureOwner {
 public:
  struct Geometry {
    int width = 0;
    int height = 0;
    bool operator==(const Geometry&) const = default;
  };

  static constexpr std::uint32_t upright = 1;  // the only orientation code accepted
  static constexpr int minimumSide = 16;
  static constexpr int maximumWidth = 7680;
  static constexpr int maximumHeight = 4320;

  IOSBroadcastCaptureOwner() = default;
  ~IOSBroadcastCaptureOwner();
  IOSBroadcastCaptureOwner(const IOSBroadcastCaptureOwner&) = delete;
  IOSBroadcastCaptureOwner& operator=(const IOSBroadcastCaptureOwner&) = delete;

  // True when the bound resource's encode pipeline took the frame.
  bool receive(const IOSBroadcastSampleBuffer& sample, std::uint32_t orientation);
  std::optional<Geometry> geometry() const;
  bool isCurrent() const;
  void stop();

  // For the resource: attaches it while the owner is active, has this geometry and serves no other.
  bool bind(std::shared_ptr<IOSIncomingScreenResource> resource, Geometry geometry);
  void unbind(const IOSIncomingScreenResource* resource);

 private:
  mutable std::mutex lock_;
  bool active_ = true;
  std::optional<Geometry> geometry_;
  std::shared_ptr<IOSIncomingScreenResource> resource_;
};

}  // namespace velmora
