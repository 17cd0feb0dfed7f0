#include "KeloMacCore/Engine/Facade/KeloViewerOptions.hpp"

#include "KeloMacCore/Wire/PSCViewerOptions.hpp"

namespace velmora {

std::optional<KeloViewerOptions> KeloViewerOptions::make(std::uint8_t codec, std::uint8_t fps, std::uint8_t quality,
                                                         std::uint8_t encoder, std::uint16_t bitrate) {
  // The wire's own rules decide what the host can be asked for.
  if (!PSCViewerOptions::make(codec, fps, quality, encoder, bitrate)) return std::nullopt;
  return KeloViewerOptions(codec, fps, quality, encoder, bitrate);
}

}  // namespace velmora
