/*
 * Picks the video surface kind and records why. The decision runs in a fixed order: a recognised
 * forced value, then missing OpenGL, then a software renderer, then hardware. The renderer probe
 * is passed in as a function, so the decision itself touches neither the environment nor a
 * display.
 */
#include "KeloAppleUI/LiveVideoSurfaceChoice.hpp"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include "KeloMacCore/Platform/UnifiedLog.hpp"

namespace velmora {
namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// The renderer's name from a throwaway context; nothing when the platform has no OpenGL, which
// fails the context at once without loading a driver.
std::optional<std::string> openGLRenderer() {
  QOpenGLContext context;
  if (!context.create()) return std::nullopt;
  QOffscreenSurface surface;
  // The offscreen surface must take the context's format before create(), or makeCurrent could
  // fail on a mismatch.
  surface.setFormat(context.format());
  surface.create();
  if (!surface.isValid() || !context.makeCurrent(&surface)) return std::nullopt;
  const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  std::optional<std::string> renderer;
  if (name) renderer = name;
  context.doneCurrent();
  return renderer;
}

}  // namespace

bool LiveVideoSurfaceChoice::softwareRenderer(std::string_view name) {
  // Mesa's software rasterisers; swrast names itself "Software Rasterizer".
  static constexpr std::array<std::string_view, 4> kSoftware = {"llvmpipe", "softpipe", "swrast",
                                                                "software rasterizer"};
  const std::string text = lowered(name);
  // Matches a part of the name, since drivers add details: "llvmpipe (LLVM, 256 bits)" counts as
  // software. The words in the table must be lower case, as the name is lowered first.
  return std::ranges::any_of(kSoftware, [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

LiveVideoSurfaceChoice LiveVideoSurfaceChoice::decide(std::optional<std::string_view> forced,
                                                      const std::function<std::optional<std::string>()>& renderer) {
  const std::string variable(environmentVariable);
  if (forced) {
    const std::string value = lowered(*forced);
    // "OpenGL" becomes "opengl" and returns at once, without running the probe. The whole value
    // must match, so " raster" with a space falls through.
    for (auto kind : {LiveVideoSurfaceKind::openGL, LiveVideoSurfaceKind::raster})
      if (value == toString(kind)) return {kind, variable + "=" + value};
  }
  // A value naming neither surface is set aside, and said so.
  const std::string ignored =
      forced && !forced->empty() ? "; " + variable + " names no surface (opengl, raster), ignored" : "";
  // An empty probe function is treated like a missing OpenGL and leads to raster.
  const auto name = renderer ? renderer() : std::nullopt;
  if (!name) return {LiveVideoSurfaceKind::raster, "no OpenGL" + ignored};
  if (softwareRenderer(*name)) return {LiveVideoSurfaceKind::raster, "software OpenGL renderer " + *name + ignored};
  return {LiveVideoSurfaceKind::openGL, "OpenGL renderer " + *name + ignored};
}

LiveVideoSurfaceChoice LiveVideoSurfaceChoice::forThisDisplay() {
  const char* forced = std::getenv(std::string(environmentVariable).c_str());
  auto choice = decide(forced ? std::optional<std::string_view>(forced) : std::nullopt, openGLRenderer);
  static const UnifiedLog log(std::string(UnifiedLog::engineSubsystem), "viewer");
  log.notice("live video surface: " + std::string(toString(choice.kind)) + " (" + choice.reason + ")");
  return choice;
}

}  // namespace velmora
