#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "KeloAppleUI/LiveVideoSurfaceKind.hpp"

namespace velmora {

// Which live video surface a viewer window uses, decided once when it opens: the OpenGL one on a
// hardware renderer; the raster one on a software rasteriser (Mesa's llvmpipe, softpipe, swrast),
// which costs several cores at 60 fps through OpenGL, or without OpenGL. The environment variable
// forces either.
struct LiveVideoSurfaceChoice {
  static constexpr std::string_view environmentVariable = "VELMORA_VIDEO_SURFACE";

  LiveVideoSurfaceKind kind = LiveVideoSurfaceKind::raster;
  std::string reason;  // one line for the log

  // `forced`: the environment variable's value, if set. `renderer`: reads the OpenGL renderer's
  // name (none without OpenGL); asked only when nothing forces the choice.
  static LiveVideoSurfaceChoice decide(std::optional<std::string_view> forced,
                                       const std::function<std::optional<std::string>()>& renderer);
  // Whether a renderer of that name rasterises in software.
  static bool softwareRenderer(std::string_view name);
  // From this process's environment and its display's OpenGL; logged.
  static LiveVideoSurfaceChoice forThisDisplay();
};

}  // namespace velmora
