#pragma once

#include <variant>

namespace velmora {

// What an active host session reports.
struct KeloIncomingActivity {
  struct Sending {
    int width = 0;   // encoded size in pixels
    int height = 0;
    int display = 0;   // index of the streamed display
    int displays = 0;  // capturable displays
    bool inputEnabled = false;
    bool cleanupIncomplete = false;  // the resource reports its input cleanup as incomplete
    bool operator==(const Sending&) const = default;
  };
  struct Authenticated {
    bool operator==(const Authenticated&) const = default;
  };
  struct CaptureStarting {
    bool operator==(const CaptureStarting&) const = default;
  };

  std::variant<Sending, Authenticated, CaptureStarting> value;

  static KeloIncomingActivity sending(Sending s) { return {s}; }
  static KeloIncomingActivity authenticated() { return {Authenticated{}}; }
  static KeloIncomingActivity captureStarting() { return {CaptureStarting{}}; }

  // Sending needs 16...7680 by 16...4320 pixels, 1...255 displays and a display index inside them.
  bool valid() const;

  bool operator==(const KeloIncomingActivity&) const = default;
};

}  // namespace velmora
