#pragma once

#include <QMargins>

#include <optional>

class QWidget;

namespace velmora {

// The frame the window manager put around a top-level window, as the X server has it now: Qt
// reads a frame's extents once and may keep a reading made before the manager framed the window.
// Zero margins while nothing frames the window; none where there is no X server to ask or the
// window has no native window yet.
struct WindowFrame {
  static std::optional<QMargins> margins(const QWidget& window);
};

}  // namespace velmora
