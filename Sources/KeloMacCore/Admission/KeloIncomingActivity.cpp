/*
 * Checks the ranges of a sending report; the other kinds carry no data and pass.
 */
#include "KeloMacCore/Admission/KeloIncomingActivity.hpp"

namespace velmora {

bool KeloIncomingActivity::valid() const {
  const auto* s = std::get_if<Sending>(&value);
  if (!s) return true;
  // The display index counts from zero: with 2 displays, 0 and 1 pass.
  return s->width >= 16 && s->width <= 7680 && s->height >= 16 && s->height <= 4320 && s->displays >= 1 &&
         s->displays <= 255 && s->display >= 0 && s->display < s->displays;
}

}  // namespace velmora
