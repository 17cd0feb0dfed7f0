#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// A display's place on the host's desktop, in pixels of the root window.
struct AppleDisplayRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool operator==(const AppleDisplayRect&) const = default;
};

// One display the host can stream, as the display listing reports it. The listing only produces
// non-zero ids, pixel sizes of 16...7680 by 16...4320 and scales of 50...400 percent; the record
// itself checks nothing.
struct AppleHostDisplay {
  std::uint32_t id = 0;
  std::string name;
  AppleDisplayRect frame;
  int width = 0;
  int height = 0;
  std::uint16_t scalePercent = 100;
  bool isMain = false;

  bool operator==(const AppleHostDisplay&) const = default;
};

}  // namespace velmora
