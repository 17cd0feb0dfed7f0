#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KeloMacCore/Admission/KeloIncomingFailure.hpp"
#include "KeloMacCore/Admission/MacHostPermit.hpp"
#include "KeloMacCore/Capture/MacScreenCadence.hpp"
#include "KeloMacCore/Platform/ScreenImage.hpp"
#include "KeloMacCore/Platform/X11Connection.hpp"

namespace velmora {

// What a started capture reports about its display.
struct MacScreenSourceInfo {
  std::uint32_t displayID = 0;
  int width = 0;
  int height = 0;
  int displayIndex = 0;
  int displayCount = 0;
  X11Rect bounds;  // in root-window coordinates

  bool operator==(const MacScreenSourceInfo&) const = default;
};

// Captures one display (one RandR monitor) of the X server for one approved session, at the
// session's frame rate, and hands every usable frame on. Never captures without a valid permit
// and screen access: it checks both at start, checks the permit before every frame it reads and
// forwards, screen access on every idle frame, and both again every second; when either is gone
// it ends itself with permission_denied. When a screen change moves, resizes or removes the
// captured display it ends itself with transport_failed, since its frames would no longer be the
// stream the viewer was told of. Unchanged screens replay the last frame: on every tick for a
// short while after a change (the encoder refines the picture), then once per idle interval, so
// a still desktop costs the encoder almost nothing; the screen is still looked at on every tick,
// so a change goes out on the next one. One start per source; restarting means a new source. All
// work and every callback run on the source's queue.
class MacApprovedScreenSource : public std::enable_shared_from_this<MacApprovedScreenSource> {
 public:
  using FrameHandler = std::function<void(std::shared_ptr<const ScreenImage> frame,
                                          std::chrono::microseconds presentationTime,
                                          std::uint64_t captureTimestampMicros)>;
  using DiagnosticsHandler = std::function<void(const MacScreenCadenceSnapshot&)>;
  using FailureHandler = std::function<void(KeloIncomingFailure)>;
  using StartCompletion = std::function<void(std::expected<MacScreenSourceInfo, KeloIncomingFailure>)>;

  static constexpr std::chrono::milliseconds permissionWatchInterval{1000};
  static constexpr std::chrono::milliseconds defaultIdleSettle{100};
  static constexpr std::chrono::milliseconds defaultIdleInterval{500};
  static constexpr int minWidth = 16, maxWidth = 7680, minHeight = 16, maxHeight = 4320;

  struct Options {
    std::string display;  // empty: $DISPLAY
    std::chrono::milliseconds permissionInterval = permissionWatchInterval;
    // The screen-access check; by default the source's own connection reads the root window.
    std::function<bool()> preflight;
    bool drawCursor = true;
    // After a change, idle ticks replay the last frame for this long; after that, one idle tick
    // per idleInterval does.
    std::chrono::milliseconds idleSettle = defaultIdleSettle;
    std::chrono::milliseconds idleInterval = defaultIdleInterval;
  };

  static std::shared_ptr<MacApprovedScreenSource> make(MacHostPermit permit, FrameHandler onFrame,
                                                       DiagnosticsHandler onDiagnostics, FailureHandler onFailure,
                                                       Options options);
  static std::shared_ptr<MacApprovedScreenSource> make(MacHostPermit permit, FrameHandler onFrame,
                                                       DiagnosticsHandler onDiagnostics, FailureHandler onFailure) {
    return make(std::move(permit), std::move(onFrame), std::move(onDiagnostics), std::move(onFailure), Options{});
  }
  ~MacApprovedScreenSource();

  // No display id: the main display. fps must be a supported session frame rate.
  void start(std::optional<std::uint32_t> displayID, std::uint8_t fps, StartCompletion completion);
  // Ends the source without a failure.
  void stop();
  // The next tick hands a frame on even when the screen is unchanged (a keyframe is due).
  void refresh();

  struct State;

 private:
  explicit MacApprovedScreenSource(std::unique_ptr<State> state);
  friend struct MacApprovedScreenSourceAccess;
  std::unique_ptr<State> state_;
};

}  // namespace velmora
