/*
 * Builds the palette for stock widgets on a white card, giving the active, inactive and disabled
 * groups the same colours and then muting the disabled texts.
 */
#include "KeloAppleUI/SavedDevicesColours.hpp"

#include "KeloAppleUI/KeloPalette.hpp"

namespace velmora::savedDevices {

QPalette cardPalette() {
  QPalette palette;
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::Window, Qt::white);
    palette.setColor(group, QPalette::WindowText, KeloPalette::ink);
    palette.setColor(group, QPalette::Base, Qt::white);
    palette.setColor(group, QPalette::Text, KeloPalette::ink);
    palette.setColor(group, QPalette::Button, KeloPalette::background);
    palette.setColor(group, QPalette::ButtonText, KeloPalette::ink);
    palette.setColor(group, QPalette::Highlight, KeloPalette::primary);
    palette.setColor(group, QPalette::HighlightedText, Qt::white);
    palette.setColor(group, QPalette::Light, Qt::white);
    palette.setColor(group, QPalette::Midlight, KeloPalette::line);
    palette.setColor(group, QPalette::Mid, KeloPalette::line);
    palette.setColor(group, QPalette::Dark, KeloPalette::muted);
  }
  // Has to follow the loop above, which also writes ink into the disabled group; the other way
  // round, disabled texts would look like enabled ones.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(QPalette::Disabled, role, KeloPalette::muted);
  }
  return palette;
}

}  // namespace velmora::savedDevices
