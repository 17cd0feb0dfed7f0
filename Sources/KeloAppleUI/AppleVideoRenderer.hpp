#pragma once

#include <QSize>

#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <string_view>

#include "KeloMacCore/Engine/Facade/KeloViewerGeometry.hpp"

class QOpenGLShaderProgram;

namespace velmora {

struct AppleDecodedVideoFrame;

enum class AppleVideoRendererError {
  unavailable,     // no usable OpenGL context, or the shaders did not build
  invalidTexture,  // a target or frame the renderer cannot draw
};

std::string_view toString(AppleVideoRendererError error);

// Draws one decoded frame into the current OpenGL framebuffer: the frame's planes go up as textures
// as the decoder left them and a shader turns them into RGB (BT.709, in the frame's range), either
// kept whole with black bars or stretched over the target. Keeps its textures between frames and no
// per-frame state; every call needs the context it was made in to be current.
class AppleVideoRenderer {
 public:
  // With the context current.
  static std::expected<std::unique_ptr<AppleVideoRenderer>, AppleVideoRendererError> create();
  // With the context current, so the textures can be deleted.
  ~AppleVideoRenderer();

  AppleVideoRenderer(const AppleVideoRenderer&) = delete;
  AppleVideoRenderer& operator=(const AppleVideoRenderer&) = delete;

  // `target` is the framebuffer's size in device pixels. Nothing is drawn when it fails.
  std::expected<void, AppleVideoRendererError> draw(const AppleDecodedVideoFrame& frame, QSize target,
                                                    MobileScreenMode mode);
  // When the last draw had handed its planes to OpenGL and started drawing.
  std::chrono::steady_clock::time_point uploadedAt() const { return uploadedAt_; }

 private:
  struct Texture {
    unsigned id = 0;
    int width = 0;
    int height = 0;
    int format = 0;
  };

  AppleVideoRenderer() = default;
  void upload(Texture& texture, int internalFormat, int format, int width, int height, int rowLength,
              const void* pixels);

  std::unique_ptr<QOpenGLShaderProgram> program_;
  std::array<Texture, 3> textures_{};
  std::chrono::steady_clock::time_point uploadedAt_;
};

}  // namespace velmora
