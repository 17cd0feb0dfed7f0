/*
 * Scales wheel deltas, adds them to a running remainder per axis and hands out the whole part.
 */
#include "KeloMacCore/Input/ViewerWheelRemainder.hpp"

#include <algorithm>
#include <cmath>

namespace velmora {
namespace {

std::int16_t whole(double amount) {
  return static_cast<std::int16_t>(std::clamp(std::trunc(amount), -32768.0, 32767.0));
}

}  // namespace

std::optional<ViewerWheelRemainder::Step> ViewerWheelRemainder::add(double x, double y, bool precise) {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  const double factor = precise ? preciseFactor : lineFactor;
  x_ += x * factor;
  y_ += y * factor;
  const Step step{whole(x_), whole(y_)};
  // Precise deltas of 0.125 add 0.375 each: the third reaches 1.125, gives a step of 1 and leaves
  // 0.125.
  x_ -= step.x;
  y_ -= step.y;
  if (step.x == 0 && step.y == 0) return std::nullopt;
  return step;
}

}  // namespace velmora
