#pragma once

#include <cstdint>
#include <optional>

namespace velmora {

// What a viewer asks the host to stream. Only make() builds one, so every holder can take the
// fields as valid.
class KeloViewerOptions {
 public:
  // None when the host could not be asked for this combination.
  static std::optional<KeloViewerOptions> make(std::uint8_t codec, std::uint8_t fps, std::uint8_t quality,
                                               std::uint8_t encoder, std::uint16_t bitrate);

  std::uint8_t codec() const { return codec_; }
  std::uint8_t fps() const { return fps_; }
  std::uint8_t quality() const { return quality_; }
  std::uint8_t encoder() const { return encoder_; }
  // Mb/s.
  std::uint16_t bitrate() const { return bitrate_; }

  bool operator==(const KeloViewerOptions&) const = default;

 private:
  KeloViewerOptions(std::uint8_t codec, std::uint8_t fps, std::uint8_t quality, std::uint8_t encoder,
                    std::uint16_t bitrate)
      : codec_(codec), fps_(fps), quality_(quality), encoder_(encoder), bitrate_(bitrate) {}

  std::uint8_t codec_;
  std::uint8_t fps_;
  std::uint8_t quality_;
  std::uint8_t encoder_;
  std::uint16_t bitrate_;
};

}  // namespace velmora
