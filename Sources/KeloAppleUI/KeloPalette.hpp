#pragma once

#include <QColor>

namespace velmora {

// The light colour set of the saved-device, alias and wake forms and of a few secondary texts.
struct KeloPalette final {
  KeloPalette() = delete;

  static constexpr QColor primary{233, 70, 77};
  static constexpr QColor primarySoft{255, 241, 242};
  static constexpr QColor ink{23, 27, 37};
  static constexpr QColor muted{105, 115, 132};
  static constexpr QColor line{232, 235, 240};
  static constexpr QColor background{251, 251, 252};
  static constexpr QColor navy{26, 36, 51};
};

}  // namespace velmora
