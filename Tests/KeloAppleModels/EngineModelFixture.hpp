#pragma once

// The application model on its real engine, registered with a test gateway on loopback.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloMacCore/Engine/KeloDirectEngineFacade.hpp"
#include "KeloMacCore/Media/AppleDecodedVideoFrame.hpp"

namespace velmora::testing {

struct EngineModel {
  EngineModel(std::uint16_t gatewayPort, KeloEngineCustomization customize) {
    modelTestApplication();
    ViewerSessionModel::Dependencies dependencies;
    dependencies.identities = std::make_shared<FixedIdentityStore>(testIdentity());
    dependencies.engines = makeDirectEngineFactory(std::move(customize));
    dependencies.launch.defaultGatewayHost = "127.0.0.1";
    dependencies.launch.defaultGatewayPort = gatewayPort;
    dependencies.launch.autoRegister = true;
    model = std::make_unique<ViewerSessionModel>(std::move(dependencies));
    model->registration().registerDefaultGatewayIfNeeded();
  }
  // Ends the registration as quitting does: the engine and its session go quiet first.
  ~EngineModel() {
    bool done = false;
    model->registration().shutdown(2.0, [&](bool) { done = true; });
    pumpUntil([&] { return done; });
  }

  bool ready() {
    return pumpUntil([&] { return model->registration().state().gatewayReady; });
  }
  OutgoingViewerModel& viewer() { return model->viewer(); }

  std::unique_ptr<ViewerSessionModel> model;
};

// The mean colour (0xRRGGBB) of the 9×9 pixels around a decoded frame's centre.
inline std::optional<std::uint32_t> centreColour(const AppleDecodedVideoFrame& frame) {
  const auto& source = frame.pixelBuffer;
  if (!source) return std::nullopt;
  const auto bgra = source.converted(ApplePixelFormat::bgra, source.width(), source.height());
  if (!bgra) return std::nullopt;
  const int cx = bgra->width() / 2, cy = bgra->height() / 2;
  long sum[3] = {0, 0, 0};
  for (int y = cy - 4; y <= cy + 4; ++y) {
    const std::uint8_t* row = bgra->data(0) + static_cast<std::ptrdiff_t>(y) * bgra->bytesPerRow(0);
    for (int x = cx - 4; x <= cx + 4; ++x)
      for (int c = 0; c < 3; ++c) sum[c] += row[x * 4 + c];
  }
  const auto mean = [&](int c) { return static_cast<std::uint32_t>(sum[c] / 81); };
  return (mean(2) << 16) | (mean(1) << 8) | mean(0);
}

// Each channel within `tolerance` of the other colour's.
inline bool near(std::uint32_t a, std::uint32_t b, int tolerance = 24) {
  for (int shift : {0, 8, 16}) {
    const int da = static_cast<int>((a >> shift) & 0xFF), db = static_cast<int>((b >> shift) & 0xFF);
    if (std::abs(da - db) > tolerance) return false;
  }
  return true;
}

}  // namespace velmora::testing
