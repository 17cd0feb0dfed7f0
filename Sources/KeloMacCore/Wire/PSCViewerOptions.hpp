/*
 * Holds one checked set of stream settings as a small value type. The constants define the
 * accepted ranges, make tests its arguments against them before it calls the private constructor,
 * and the getters return the stored values. No setter exists, so a changed setting means another
 * call to make.
 */
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "KeloMacCore/Wire/PSCViewerWireError.hpp"

namespace velmora {

// What a viewer asks the host to stream. Only make() builds one, so every holder can take the
// fields as valid.
class PSCViewerOptions {
 public:
  static constexpr std::array<std::uint8_t, 5> supportedFrameRates{20, 30, 40, 45, 60};
  static constexpr std::uint8_t maxQuality = 3;
  static constexpr std::uint8_t maxEncoder = 4;
  static constexpr std::uint16_t maxBitrate = 100;

  static bool isSupportedFrameRate(std::uint8_t fps);

  // make(1, 60, 3, 4, 100) has every argument at its upper limit and succeeds; raising any one of
  // them gives invalidOptions.
  static std::expected<PSCViewerOptions, PSCViewerWireError> make(std::uint8_t codec, std::uint8_t fps,
                                                                  std::uint8_t quality, std::uint8_t encoder,
                                                                  std::uint16_t bitrate);

  std::uint8_t codec() const { return codec_; }
  std::uint8_t fps() const { return fps_; }
  std::uint8_t quality() const { return quality_; }
  std::uint8_t encoder() const { return encoder_; }
  // Mb/s.
  std::uint16_t bitrate() const { return bitrate_; }

  bool operator==(const PSCViewerOptions&) const = default;

 private:
  // Stores its arguments unchecked; any new caller inside the class must run the same tests as
  // make first.
  PSCViewerOptions(std::uint8_t codec, std::uint8_t fps, std::uint8_t quality, std::uint8_t encoder,
                   std::uint16_t bitrate)
      : codec_(codec), fps_(fps), quality_(quality), encoder_(encoder), bitrate_(bitrate) {}

  std::uint8_t codec_;
  std::uint8_t fps_;
  std::uint8_t quality_;
  std::uint8_t encoder_;
  std::uint16_t bitrate_;
};

}  // namespace velmora
