#pragma once

#include <QColor>
#include <QPalette>

namespace velmora::savedDevices {

// The platform's red on the dark window: failure texts of the saved-device list and its form.
inline constexpr QColor kRed{255, 69, 58};
// The platform's red on a white card: the title of a button that removes something.
inline constexpr QColor kDestructive{215, 0, 21};

// The white card's stock widgets: dark text on light surfaces, so nothing inherits the window's
// light-on-dark text.
QPalette cardPalette();

}  // namespace velmora::savedDevices
