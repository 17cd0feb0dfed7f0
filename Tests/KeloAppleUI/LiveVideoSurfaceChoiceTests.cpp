/*
 * Checks how live video is given a raster or an OpenGL surface. Both tables go through `decide`,
 * which takes an optional forced name and a callback that returns the renderer's name, and gives
 * back a kind with a written reason. The first table lets the renderer's name choose; the second
 * forces a surface and watches whether the callback runs at all.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "KeloAppleUI/LiveVideoSurfaceChoice.hpp"

namespace velmora {
namespace {

TEST(LiveVideoSurfaceChoiceTest, ARendererNamedAsMesasSoftwareRasterisersGetsTheRasterSurface) {
  struct Case {
    std::string_view renderer;
    bool software;
  };
  // Letter case does not matter, and "LLVM" alone is not enough: the AMD row contains "LLVM
  // 15.0.6" and still counts as hardware. An empty name is not taken for software either.
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa DRI swrast", true},
      {"LLVMPIPE", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navy_flounder, LLVM 15.0.6, DRM 3.49, 6.1.0)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"virgl (Mesa Intel(R) Xe Graphics)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.renderer);
    EXPECT_EQ(LiveVideoSurfaceChoice::softwareRenderer(c.renderer), c.software);
    const auto choice = LiveVideoSurfaceChoice::decide(std::nullopt, [&] { return std::string(c.renderer); });
    EXPECT_EQ(choice.kind, c.software ? LiveVideoSurfaceKind::raster : LiveVideoSurfaceKind::openGL);
    EXPECT_NE(choice.reason.find(c.renderer), std::string::npos) << choice.reason;
  }
}

TEST(LiveVideoSurfaceChoiceTest, TheEnvironmentForcesEitherSurfaceWithoutAskingOpenGL) {
  struct Case {
    std::optional<std::string_view> forced;
    std::optional<std::string> renderer;
    LiveVideoSurfaceKind kind;
    bool probed;
  };
  const Case cases[] = {
      {"raster", "NVIDIA GeForce RTX 3060/PCIe/SSE2", LiveVideoSurfaceKind::raster, false},
      {"opengl", "llvmpipe (LLVM 15.0.6, 256 bits)", LiveVideoSurfaceKind::openGL, false},
      {"OpenGL", std::nullopt, LiveVideoSurfaceKind::openGL, false},
      // Not a surface's name: the renderer decides, and the reason says the value was ignored.
      {"vulkan", "llvmpipe (LLVM 15.0.6, 256 bits)", LiveVideoSurfaceKind::raster, true},
      {"", "NVIDIA GeForce RTX 3060/PCIe/SSE2", LiveVideoSurfaceKind::openGL, true},
      // No OpenGL at all.
      {std::nullopt, std::nullopt, LiveVideoSurfaceKind::raster, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.forced.value_or("(unset)")));
    bool probed = false;
    // The callback notes that it ran, so a row can prove that a valid forced name decides without
    // it.
    const auto choice = LiveVideoSurfaceChoice::decide(c.forced, [&] {
      probed = true;
      return c.renderer;
    });
    EXPECT_EQ(choice.kind, c.kind);
    EXPECT_EQ(probed, c.probed);
    EXPECT_FALSE(choice.reason.empty());
    // True only for "vulkan": a value was given, yet the renderer was still asked. An empty value
    // counts as unset and is not reported as ignored.
    const bool ignored = c.forced && !c.forced->empty() && c.probed;
    EXPECT_EQ(choice.reason.find("ignored") != std::string::npos, ignored) << choice.reason;
  }
}

}  // namespace
}  // namespace velmora
