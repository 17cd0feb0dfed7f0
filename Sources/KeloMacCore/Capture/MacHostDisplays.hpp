#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "KeloMacCore/Admission/KeloIncomingFailure.hpp"
#include "KeloMacCore/Media/AppleHostDisplayCatalog.hpp"
#include "KeloMacCore/Media/ApplePixelBuffer.hpp"
#include "KeloMacCore/Platform/ScreenImage.hpp"
#include "KeloMacCore/Platform/X11Connection.hpp"

namespace velmora {

// This machine's displays as the host streams them, and its captured frames as the encoder takes them.
struct MacHostDisplays {
  MacHostDisplays() = delete;

  // RandR monitors (main display first, the others by ascending id) as a display catalog. X11
  // has no points apart from pixels, so every scale is 100 percent. listener_failed when the
  // monitors cannot be read, there are none or more than 255, or one has an id of 0 or a size
  // outside 16...7680 by 16...4320.
  static std::expected<AppleHostDisplayCatalog, KeloIncomingFailure> catalog(const std::vector<X11Monitor>& monitors);
  static std::expected<AppleHostDisplayCatalog, KeloIncomingFailure> snapshot(const X11Connection& connection);

  // The captured frame as a BGRA picture for the encoder, sharing its pixels (the padding byte of
  // every pixel stands in the alpha place, which the encoder ignores). Empty when out of memory.
  static ApplePixelBuffer pixelBuffer(std::shared_ptr<const ScreenImage> image);
};

}  // namespace velmora
