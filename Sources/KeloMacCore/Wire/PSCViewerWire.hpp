#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/PSCViewerOptions.hpp"
#include "KeloMacCore/Wire/PSCViewerWireError.hpp"

namespace velmora {

// The host's description of the stream it sends (type 34 from the host, 51 bytes).
struct PSCStreamInfo {
  int width = 0;
  int height = 0;
  int captureWidth = 0;
  int captureHeight = 0;
  std::uint8_t codec = 0;
  int display = 0;
  int displayCount = 0;
  int dpi = 0;
  std::string encoder;

  bool operator==(const PSCStreamInfo&) const = default;
};

// Bodies of the messages a viewer sends, and the viewer's readers of the host's small
// control bodies. Header type and channel of each body are the callers'.
struct PSCViewerWire {
  PSCViewerWire() = delete;

  static constexpr int minSize = 16;
  static constexpr int maxWidth = 7680;
  static constexpr int maxHeight = 4320;
  static constexpr std::size_t helloSize = 26;
  static constexpr std::size_t readySize = 8;
  static constexpr std::size_t streamSize = 12;
  static constexpr std::size_t streamInfoSize = 51;
  static constexpr std::size_t permissionSize = 16;
  static constexpr std::size_t hostActionRequestSize = 16;
  static constexpr std::size_t hostActionResultSize = 20;
  static constexpr std::size_t pingSize = 8;
  static constexpr std::size_t minInputSize = 2;
  static constexpr std::size_t maxInputSize = 8195;

  // Input packet kinds (first body byte).
  static constexpr std::uint8_t keyKind = 5;
  static constexpr std::uint8_t wheelKind = 8;
  static constexpr std::uint8_t buttonKind = 9;
  static constexpr std::uint8_t mouseKind = 10;
  static constexpr std::uint8_t textKind = 0x41;

  // Permission mask bits.
  static constexpr std::uint32_t inputPermission = 0x01;
  static constexpr std::uint32_t clipboardPermission = 0x02;
  static constexpr std::uint32_t audioPermission = 0x04;
  static constexpr std::uint32_t filesPermission = 0x10;

  // Display actions of a stream request.
  static constexpr std::uint8_t keepDisplay = 0;
  static constexpr std::uint8_t selectDisplay = 1;
  static constexpr std::uint8_t nextDisplay = 2;

  // Host actions.
  static constexpr std::uint32_t eventInputBackend = 6;
  static constexpr std::uint32_t hardwareInputBackend = 7;

  // client is the viewer's own access code, attempt the request's session id.
  static std::expected<Bytes, PSCViewerWireError> hello(std::uint32_t client, std::uint32_t attempt,
                                                        const PSCViewerOptions& options, int width, int height);
  static std::expected<Bytes, PSCViewerWireError> ready(std::uint32_t epoch);
  // Unlike the hello, the stream request carries the frame rate before the codec.
  static std::expected<Bytes, PSCViewerWireError> stream(const PSCViewerOptions& options, int width, int height);
  static std::expected<Bytes, PSCViewerWireError> display(int index, int count, const PSCViewerOptions& options,
                                                          int width, int height);
  static Bytes keyframeRequest();
  static Bytes ping(std::uint64_t uptimeMicroseconds);
  static std::expected<Bytes, PSCViewerWireError> hostActionRequest(std::uint32_t epoch, std::uint32_t request,
                                                                    std::uint32_t action);

  static std::expected<Bytes, PSCViewerWireError> key(std::uint16_t hid, bool down, std::uint16_t modifiers);
  static std::expected<Bytes, PSCViewerWireError> mouse(int x, int y, bool absolute);
  static Bytes wheel(std::int16_t x, std::int16_t y);
  static std::expected<Bytes, PSCViewerWireError> button(std::uint8_t button, bool down, int x, int y);
  static std::expected<Bytes, PSCViewerWireError> committedText(std::string_view utf8);

  // Whether a raw input body has a known kind and a length the host accepts; the engine and
  // the media connection refuse anything else before sending.
  static bool isSendableInput(ByteView body);

  static std::expected<PSCStreamInfo, PSCViewerWireError> streamInfo(ByteView body);

  struct Permission {
    std::uint32_t mask = 0;
    std::uint32_t revision = 0;
    bool operator==(const Permission&) const = default;
  };
  static std::expected<Permission, PSCViewerWireError> permission(ByteView body, std::uint32_t epoch);

  struct HostActionResult {
    std::uint32_t request = 0;
    std::uint32_t action = 0;
    std::uint32_t result = 0;
    bool operator==(const HostActionResult&) const = default;
  };
  static std::expected<HostActionResult, PSCViewerWireError> hostActionResult(ByteView body);
};

}  // namespace velmora
