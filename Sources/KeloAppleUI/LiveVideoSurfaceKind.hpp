#pragma once

#include <string_view>

namespace velmora {

// The two ways the live remote picture is drawn; the viewer window picks one when it opens.
enum class LiveVideoSurfaceKind {
  openGL,  // QOpenGLWidget: planes uploaded as textures, converted in a shader
  raster,  // libyuv scales and converts each new frame once; paints copy the picture
};

// "opengl" or "raster".
std::string_view toString(LiveVideoSurfaceKind kind);

}  // namespace velmora
