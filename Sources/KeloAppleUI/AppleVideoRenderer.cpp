/*
 * Draws decoded video frames with OpenGL, turning YCbCr planes into RGB in a fragment shader.
 * create builds the shader program once; each draw then uploads the frame's planes into up to
 * three textures kept from frame to frame, clears the target to black and paints one rectangle.
 * The textures and the program belong to the context current at their creation, so that context,
 * or one sharing with it, must be current for later calls and for destruction.
 */
#include "KeloAppleUI/AppleVideoRenderer.hpp"

#include <QGenericMatrix>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLShaderProgram>
#include <QVector3D>

#include "KeloAppleUI/DrawableVideoLayout.hpp"
#include "KeloMacCore/Engine/Facade/KeloVideoFrame.hpp"
#include "KeloMacCore/Engine/Facade/KeloViewerGeometry.hpp"

namespace velmora {
namespace {

// Plane layouts the shader knows.
constexpr int kPlanar = 0;   // Y, U, V
constexpr int kBiPlanar = 1; // Y, interleaved UV
constexpr int kPacked = 2;   // BGRA

// Positions arrive in clip space already, computed by draw, so no matrix is applied.
constexpr char kVertexShader[] = R"(
attribute vec2 position;
attribute vec2 texcoord;
varying vec2 v;
void main() {
  gl_Position = vec4(position, 0.0, 1.0);
  v = texcoord;
}
)";

// The literals 1 and 2 must stay equal to kBiPlanar and kPacked; any other value reads three
// separate planes. One-channel textures are read through .r and the interleaved one through .rg,
// with U first. Alpha is written as 1, whatever a BGRA source holds.
constexpr char kFragmentShader[] = R"(
#ifdef GL_ES
precision mediump float;
#endif
varying vec2 v;
uniform sampler2D plane0;
uniform sampler2D plane1;
uniform sampler2D plane2;
uniform int planeLayout;
uniform mat3 yuvToRgb;
uniform vec3 yuvOffset;
void main() {
  if (planeLayout == 2) {
    gl_FragColor = vec4(texture2D(plane0, v).rgb, 1.0);
    return;
  }
  float y = texture2D(plane0, v).r;
  vec2 uv = planeLayout == 1 ? texture2D(plane1, v).rg : vec2(texture2D(plane1, v).r, texture2D(plane2, v).r);
  gl_FragColor = vec4(clamp(yuvToRgb * (vec3(y, uv) - yuvOffset), 0.0, 1.0), 1.0);
}
)";

// BT.709, rows R, G, B against (Y, Cb, Cr). Limited range stretches 16...235 and 16...240 to full.
QMatrix3x3 conversion(ApplePixelRange range) {
  // The luma factor is 255/219, so white at 235 gives (235 - 16) / 255 * 1.164384 = 1. The chroma
  // factors are the full-range ones times 255/224.
  const float limited[] = {1.164384f, 0.0f,       1.792741f,  //
                           1.164384f, -0.213249f, -0.532909f,  //
                           1.164384f, 2.112402f,  0.0f};
  const float full[] = {1.0f, 0.0f,       1.5748f,     //
                        1.0f, -0.187324f, -0.468124f,  //
                        1.0f, 1.8556f,    0.0f};
  return QMatrix3x3(range == ApplePixelRange::video ? limited : full);
}

// Subtracted before the matrix, in the 0 to 1 scale that the textures are sampled in. Chroma is
// centred on 128, so a grey pixel has zero chroma and only its luma counts.
QVector3D offset(ApplePixelRange range) {
  return {range == ApplePixelRange::video ? 16.0f / 255.0f : 0.0f, 128.0f / 255.0f, 128.0f / 255.0f};
}

}  // namespace

std::string_view toString(AppleVideoRendererError error) {
  switch (error) {
    case AppleVideoRendererError::unavailable:
      return "OpenGL is unavailable";
    case AppleVideoRendererError::invalidTexture:
      return "invalid texture";
  }
  return "unknown";
}

// Needs a current context. A shader that fails to compile or link is reported as unavailable too.
std::expected<std::unique_ptr<AppleVideoRenderer>, AppleVideoRendererError> AppleVideoRenderer::create() {
  if (!QOpenGLContext::currentContext()) return std::unexpected(AppleVideoRendererError::unavailable);
  std::unique_ptr<AppleVideoRenderer> renderer(new AppleVideoRenderer());
  auto program = std::make_unique<QOpenGLShaderProgram>();
  if (!program->addShaderFromSourceCode(QOpenGLShader::Vertex, kVertexShader) ||
      !program->addShaderFromSourceCode(QOpenGLShader::Fragment, kFragmentShader)) {
    return std::unexpected(AppleVideoRendererError::unavailable);
  }
  // Locations take effect only when bound before linking; draw relies on 0 and 1.
  program->bindAttributeLocation("position", 0);
  program->bindAttributeLocation("texcoord", 1);
  if (!program->link()) return std::unexpected(AppleVideoRendererError::unavailable);
  renderer->program_ = std::move(program);
  return renderer;
}

AppleVideoRenderer::~AppleVideoRenderer() {
  auto* context = QOpenGLContext::currentContext();
  if (!context) return;  // the context went first and took the textures with it
  auto* gl = context->functions();
  for (auto& texture : textures_)
    if (texture.id) gl->glDeleteTextures(1, &texture.id);
}

// Fills one texture from a plane. rowLength is the stride in pixels, not bytes, so callers divide
// by the pixel size.
void AppleVideoRenderer::upload(Texture& texture, int internalFormat, int format, int width, int height,
                                int rowLength, const void* pixels) {
  auto* gl = QOpenGLContext::currentContext()->functions();
  // These settings stay with the texture, so once is enough. Without a minifying filter that
  // ignores mipmaps the texture would be incomplete, as only level 0 is supplied.
  if (!texture.id) {
    gl->glGenTextures(1, &texture.id);
    gl->glBindTexture(GL_TEXTURE_2D, texture.id);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  } else {
    gl->glBindTexture(GL_TEXTURE_2D, texture.id);
  }
  // With the default alignment of 4, a one-byte plane with a stride of 641 would be read as if its
  // rows were 644 bytes apart.
  gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
  // Storage is reused while size and format match. The format matters because the first texture
  // holds BGRA for one frame and may hold luma for the next.
  if (texture.width == width && texture.height == height && texture.format == internalFormat) {
    gl->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, format, GL_UNSIGNED_BYTE, pixels);
  } else {
    gl->glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, format, GL_UNSIGNED_BYTE, pixels);
    texture = {texture.id, width, height, internalFormat};
  }
  // Row length is state of the context and would skew later uploads made by other code.
  gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

std::expected<void, AppleVideoRendererError> AppleVideoRenderer::draw(const AppleDecodedVideoFrame& frame,
                                                                       QSize target, MobileScreenMode mode) {
  const ApplePixelBuffer& buffer = frame.pixelBuffer;
  auto* context = QOpenGLContext::currentContext();
  if (!context || !program_) return std::unexpected(AppleVideoRendererError::unavailable);
  // Refused before any drawing, so the target keeps what it showed.
  if (target.width() <= 0 || target.height() <= 0 || !drawableVideoLayout(buffer))
    return std::unexpected(AppleVideoRendererError::invalidTexture);
  auto* gl = context->functions();

  int layout = kPlanar;
  if (buffer.format() == ApplePixelFormat::bgra) {
    // Four bytes make a pixel: a stride of 7936 bytes is a row length of 1984, even if the picture
    // is only 1920 wide.
    layout = kPacked;
    upload(textures_[0], GL_RGBA8, GL_BGRA, buffer.width(), buffer.height(), buffer.bytesPerRow(0) / 4,
           buffer.data(0));
  } else {
    layout = buffer.format() == ApplePixelFormat::nv12 ? kBiPlanar : kPlanar;
    upload(textures_[0], GL_R8, GL_RED, buffer.planeWidth(0), buffer.planeHeight(0), buffer.bytesPerRow(0),
           buffer.data(0));
    if (layout == kBiPlanar) {
      // A U and V pair takes two bytes, so a stride of 1920 bytes holds 960 pairs.
      upload(textures_[1], GL_RG8, GL_RG, buffer.planeWidth(1), buffer.planeHeight(1), buffer.bytesPerRow(1) / 2,
             buffer.data(1));
    } else {
      for (int plane = 1; plane < 3; ++plane)
        upload(textures_[plane], GL_R8, GL_RED, buffer.planeWidth(plane), buffer.planeHeight(plane),
               buffer.bytesPerRow(plane), buffer.data(plane));
    }
  }

  uploadedAt_ = std::chrono::steady_clock::now();
  gl->glViewport(0, 0, target.width(), target.height());
  gl->glDisable(GL_BLEND);
  gl->glDisable(GL_DEPTH_TEST);
  // Black remains wherever the picture's rectangle does not cover the target.
  gl->glClearColor(0, 0, 0, 1);
  gl->glClear(GL_COLOR_BUFFER_BIT);

  // The same layout rule as the pointer mapping; fractional edges are left to the rasteriser.
  const auto rect = ViewerInputGeometry::content({double(target.width()), double(target.height())},
                                                 {double(buffer.width()), double(buffer.height())}, mode);
  // Pixels become clip coordinates from -1 to 1, with y turned over since it grows downwards in
  // the rectangle. In a target 1000 wide, x 100 and width 800 give -0.8 and 0.8; in one 600 high,
  // y 75 and height 450 give 0.75 and -0.75.
  const float left = float(rect.x / target.width() * 2 - 1);
  const float right = float((rect.x + rect.width) / target.width() * 2 - 1);
  const float top = float(1 - rect.y / target.height() * 2);
  const float bottom = float(1 - (rect.y + rect.height) / target.height() * 2);
  // Strip order is top left, top right, bottom left, bottom right. Texture row 0 is the first one
  // uploaded, the picture's top, so it goes with the upper edge.
  const GLfloat positions[] = {left, top, right, top, left, bottom, right, bottom};
  const GLfloat texcoords[] = {0, 0, 1, 0, 0, 1, 1, 1};

  gl->glBindBuffer(GL_ARRAY_BUFFER, 0);  // the vertices come from client memory
  program_->bind();
  for (int plane = 0; plane < 3; ++plane) {
    gl->glActiveTexture(GL_TEXTURE0 + plane);
    gl->glBindTexture(GL_TEXTURE_2D, textures_[plane].id);
  }
  // upload binds to whichever unit is active, so unit 0 is restored for the next frame and for
  // other users of the context.
  gl->glActiveTexture(GL_TEXTURE0);
  program_->setUniformValue("plane0", 0);
  program_->setUniformValue("plane1", 1);
  program_->setUniformValue("plane2", 2);
  program_->setUniformValue("planeLayout", layout);
  program_->setUniformValue("yuvToRgb", conversion(buffer.range()));
  program_->setUniformValue("yuvOffset", offset(buffer.range()));
  program_->enableAttributeArray(0);
  program_->enableAttributeArray(1);
  program_->setAttributeArray(0, GL_FLOAT, positions, 2);
  program_->setAttributeArray(1, GL_FLOAT, texcoords, 2);
  gl->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  // The arrays live on this stack frame; left enabled, a later draw could read them after they are
  // gone.
  program_->disableAttributeArray(0);
  program_->disableAttributeArray(1);
  program_->release();
  return {};
}

}  // namespace velmora
