#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/AnnexB.hpp"
#include "KeloMacCore/Wire/AppleHostVideoPlan.hpp"
#include "KeloMacCore/Wire/PSCTCPMessage.hpp"
#include "KeloMacCore/Wire/PSCVideoAccessUnit.hpp"
#include "KeloMacCore/Wire/PSCViewerOptions.hpp"
#include "KeloMacCore/Wire/PSCViewerWireError.hpp"

namespace velmora {

enum class PSCHostWireError { invalidHello, invalidReady, invalidFrame };

std::string_view toString(PSCHostWireError error);

// The host's writers of welcome, stream information, video and permissions, and its readers
// of the viewer's hello, ready and stream configuration.
struct PSCHostWire {
  PSCHostWire() = delete;

  // Defaults a viewer gets by sending 0.
  static constexpr std::uint8_t defaultFrameRate = 30;
  static constexpr std::uint16_t defaultBitrate = 8;
  static constexpr int defaultWidth = 1280;
  static constexpr int defaultHeight = 720;

  static constexpr std::uint16_t minScalePercent = 50;
  static constexpr std::uint16_t maxScalePercent = 400;
  static constexpr std::size_t encoderNameSize = 16;
  static constexpr std::size_t maxVideoPayload = 16'777'200;

  struct Hello {
    PSCViewerOptions options;
    int width = 0;
    int height = 0;
    bool operator==(const Hello&) const = default;
  };

  struct Configuration {
    PSCViewerOptions options;
    int width = 0;
    int height = 0;
    std::uint8_t displayIndex = 0;
    // 0 keep the current display, 1 select displayIndex, 2 advance to the next display.
    std::uint8_t displayAction = 0;
    bool operator==(const Configuration&) const = default;
  };

  // A bad hello is `invalidHello`; bad options inside it are `invalidOptions`.
  using HelloError = std::variant<PSCHostWireError, PSCViewerWireError>;
  // A bad frame is `invalidFrame`; a payload that is no Annex B stream keeps the splitter's error.
  using VideoError = std::variant<PSCHostWireError, AnnexBError>;

  static std::expected<Bytes, PSCHostWireError> welcome(std::uint32_t epoch, const AppleHostVideoPlan& plan);

  // The encoder name is the one in use, at most 16 ASCII bytes.
  static std::expected<Bytes, PSCViewerWireError> streamInfo(const AppleHostVideoPlan& plan, std::uint8_t display,
                                                             std::uint8_t displays, std::uint16_t scalePercent,
                                                             std::string_view encoderName);

  // The whole message: type 16, channel 1, flags keyframe | codec << 1, the unit's sequence.
  static std::expected<PSCTCPMessage, VideoError> video(const PSCVideoAccessUnit& unit);

  // Mask bits: PSCViewerWire's permission bits.
  static std::expected<Bytes, PSCViewerWireError> permissions(std::uint32_t epoch, std::uint32_t revision,
                                                              std::uint32_t mask);
  static std::expected<Bytes, PSCViewerWireError> inputPermissions(std::uint32_t epoch, std::uint32_t revision,
                                                                   bool enabled);
  static std::expected<Bytes, PSCViewerWireError> viewOnlyPermissions(std::uint32_t epoch, std::uint32_t revision);

  // A viewer's host action request (PSCViewerWire::hostActionRequest); the version is not checked.
  struct HostActionRequest {
    std::uint32_t epoch = 0;
    std::uint32_t request = 0;
    std::uint32_t action = 0;
    bool operator==(const HostActionRequest&) const = default;
  };
  // None unless the message is on the control channel with a body of the request's size.
  static std::optional<HostActionRequest> hostActionRequest(const PSCTCPMessage& message);
  // Answer to a host action request: 1, epoch, request, action, status.
  static Bytes hostActionResult(std::uint32_t epoch, std::uint32_t request, std::uint32_t action,
                                std::uint32_t status);

  // The hello of the expected viewer (its access code) for the expected attempt.
  static std::expected<Hello, HelloError> hello(const PSCTCPMessage& message, std::uint32_t viewer,
                                                std::uint32_t attempt);
  // Header, layout, options and size of a hello, without the identity checks.
  static std::expected<Hello, HelloError> parseHello(const PSCTCPMessage& message);

  static std::expected<void, PSCHostWireError> ready(const PSCTCPMessage& message, std::uint32_t epoch);

  static std::expected<Configuration, PSCViewerWireError> streamConfiguration(const PSCTCPMessage& message);
};

std::string_view toString(const PSCHostWire::HelloError& error);
std::string_view toString(const PSCHostWire::VideoError& error);

}  // namespace velmora
