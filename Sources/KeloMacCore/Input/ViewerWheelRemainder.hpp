#pragma once

#include <cstdint>
#include <optional>

namespace velmora {

// Wheel amounts not yet sent: small precise deltas add up until they make a whole step, and
// amounts beyond the 16-bit message range wait for the next event. Signs are kept as given.
class ViewerWheelRemainder {
 public:
  struct Step {
    std::int16_t x = 0;
    std::int16_t y = 0;
    bool operator==(const Step&) const = default;
  };

  static constexpr double preciseFactor = 3;  // per pixel of a touchpad-style delta
  static constexpr double lineFactor = 120;   // per line, one wheel notch

  // Nothing when the deltas are not finite or no whole step is due yet.
  std::optional<Step> add(double x, double y, bool precise);
  void clear() { x_ = y_ = 0; }

  double x() const { return x_; }
  double y() const { return y_; }

 private:
  double x_ = 0;
  double y_ = 0;
};

}  // namespace velmora
