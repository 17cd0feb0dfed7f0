#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KeloMacCore/Admission/KeloIncomingState.hpp"
#include "KeloMacCore/Wire/KeloControlDiagnostic.hpp"
#include "KeloMacCore/Wire/SessionRouteMode.hpp"

namespace velmora {

// The support document a user exports: connection state, this device's code, the viewer's session
// id and frame counters, the host side's state and the recent control records. Every input is
// checked and bounded so the file stays small; it holds no password, key, clipboard or file name.
class KeloDiagnosticSnapshot {
 public:
  // Linux: this build's own; the other two are what peers of the same document write.
  enum class Platform { macOS, iOS, Linux };
  static std::string_view rawValue(Platform platform) noexcept;
  enum class SnapshotError { invalidClock = 1, tooLarge };

  static constexpr std::size_t eventLimit = 200;
  static constexpr std::size_t byteLimit = 131072;
  static constexpr std::int64_t lastMillis = 253'402'300'799'999;  // the last millisecond of 9999
  static constexpr std::string_view schema = "velmora.apple.diagnostic-snapshot.v1";

  struct VideoCounters {
    std::uint64_t deliveredDecodedFrames = 0;
    std::uint64_t gpuCompleted = 0;
    std::uint64_t drawablePresented = 0;
    std::optional<int> captureWidth;  // both or neither
    std::optional<int> captureHeight;

    // The size is kept only when both sides are whole numbers in 1...16384.
    static VideoCounters make(std::uint64_t delivered, std::uint64_t gpuCompleted, std::uint64_t presented,
                              double width, double height);
    bool operator==(const VideoCounters&) const = default;
  };

  struct Incoming {
    enum class Phase {
      idle,
      awaitingApproval,
      preparing,
      listening,
      punchWaiting,
      punching,
      authenticated,
      captureStarting,
      sending,
      ended,
    };
    Phase phase = Phase::idle;
    std::optional<std::uint32_t> sessionID;
    std::optional<std::uint32_t> viewerCode;
    std::optional<std::uint32_t> hostCode;
    std::optional<SessionRouteMode> route;
    std::optional<KeloControlDiagnostic::Reason> failure;
    std::optional<int> width;  // width, height, displayIndex and displayCount: all or none
    std::optional<int> height;
    std::optional<int> displayIndex;
    std::optional<int> displayCount;
    std::optional<bool> inputEnabled;  // sending only
    std::optional<bool> inputCleanupIncomplete;

    static Incoming from(const KeloIncomingState& state);
    static std::string_view rawValue(Phase phase) noexcept;
    bool operator==(const Incoming&) const = default;
  };

  // What the caller read; `make` checks and bounds it.
  struct Input {
    Platform platform = Platform::macOS;
    std::int64_t capturedAtMillis = 0;
    std::optional<std::string> appVersion;
    std::optional<std::string> buildNumber;
    bool gatewayReady = false;
    std::optional<std::string> localCode;  // the access code as shown
    bool identityLoading = false;
    bool identityRequestCancelled = false;
    bool lifecycleSuspended = false;
    bool hasLocalError = false;
    bool viewerVisible = false;
    std::optional<std::uint32_t> viewerSessionID;
    SessionRouteMode requestedRoute = SessionRouteMode::direct;
    std::optional<VideoCounters> outgoingVideo;
    Incoming incoming;
    std::vector<KeloControlDiagnostic> diagnostics;
  };

  // invalidClock when the capture time is outside 1...lastMillis; invalid optional inputs are
  // left out rather than refused.
  static std::expected<KeloDiagnosticSnapshot, SnapshotError> make(Input input);

  // Indented JSON, keys sorted at every level; tooLarge above byteLimit bytes, never a cut document.
  // Two spaces by default: with four, the fullest document the bounds allow would not fit.
  std::expected<std::string, SnapshotError> encoded(std::size_t indentWidth = 2) const;

  // The version rule: at most 32 bytes of dot-separated ASCII digit groups, none empty.
  static std::optional<std::string> version(const std::optional<std::string>& text);

  Platform platform() const { return platform_; }
  std::int64_t capturedAtMillis() const { return capturedAtMillis_; }
  const std::optional<std::string>& appVersion() const { return appVersion_; }
  const std::optional<std::string>& buildNumber() const { return buildNumber_; }
  bool gatewayReady() const { return gatewayReady_; }
  std::optional<std::uint32_t> localCode() const { return localCode_; }
  bool identityLoading() const { return identityLoading_; }
  bool identityRequestCancelled() const { return identityRequestCancelled_; }
  bool lifecycleSuspended() const { return lifecycleSuspended_; }
  bool hasLocalError() const { return hasLocalError_; }
  bool viewerVisible() const { return viewerVisible_; }
  std::optional<std::uint32_t> viewerSessionID() const { return viewerSessionID_; }
  std::optional<SessionRouteMode> requestedRoute() const { return requestedRoute_; }
  const std::optional<VideoCounters>& outgoingVideo() const { return outgoingVideo_; }
  const Incoming& incoming() const { return incoming_; }
  const std::vector<KeloControlDiagnostic>& diagnostics() const { return diagnostics_; }

  bool operator==(const KeloDiagnosticSnapshot&) const = default;

 private:
  KeloDiagnosticSnapshot() = default;

  Platform platform_ = Platform::macOS;
  std::int64_t capturedAtMillis_ = 0;
  std::optional<std::string> appVersion_;
  std::optional<std::string> buildNumber_;
  bool gatewayReady_ = false;
  std::optional<std::uint32_t> localCode_;
  bool identityLoading_ = false;
  bool identityRequestCancelled_ = false;
  bool lifecycleSuspended_ = false;
  bool hasLocalError_ = false;
  bool viewerVisible_ = false;
  std::optional<std::uint32_t> viewerSessionID_;
  std::optional<SessionRouteMode> requestedRoute_;
  std::optional<VideoCounters> outgoingVideo_;
  Incoming incoming_;
  std::vector<KeloControlDiagnostic> diagnostics_;
};

}  // namespace velmora
