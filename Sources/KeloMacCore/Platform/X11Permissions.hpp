#pragma once

#include <string>

namespace velmora {

class X11Connection;

// The two permission checks on X11. There is no per-application consent to ask for: screen
// recording is possible when the display opens and an image of its root window can be read, input
// when the XTEST extension answers. "Requesting" either permission only probes again.
struct X11Permissions {
  X11Permissions() = delete;

  // An empty display name means $DISPLAY.
  static bool screenCaptureAccess(const std::string& display = {});
  static bool accessibilityTrusted(const std::string& display = {});
  // The same checks on a connection the caller holds.
  static bool screenCaptureAccess(const X11Connection& connection);
  static bool accessibilityTrusted(const X11Connection& connection);

  static bool requestScreenCaptureAccess(const std::string& display = {}) { return screenCaptureAccess(display); }
  static bool requestAccessibility(const std::string& display = {}) { return accessibilityTrusted(display); }
};

}  // namespace velmora
