#pragma once

#include <string>

namespace velmora {

class X11Connection;

// What a permission check found, for telling the user what to do about it.
enum class X11PermissionStatus {
  granted,
  notGranted,          // the display opens but lacks what is needed (root image, XTEST)
  displayUnreachable,  // a display is named but does not open
  waylandOnly,         // a Wayland session, with or without XWayland's display
  noDisplay,           // no display of any kind
};

// Where the checks look: the X display name and whether a Wayland session is there. Read from the
// environment once, on the caller's thread, so that probes on other threads never read it.
struct X11DisplayTarget {
  std::string display;
  bool wayland = false;

  // $DISPLAY and $WAYLAND_DISPLAY.
  static X11DisplayTarget fromEnvironment();
};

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

  // The same checks, saying why when the answer is no.
  static X11PermissionStatus screenCaptureStatus(const X11DisplayTarget& target);
  static X11PermissionStatus accessibilityStatus(const X11DisplayTarget& target);

  static bool requestScreenCaptureAccess(const std::string& display = {}) { return screenCaptureAccess(display); }
  static bool requestAccessibility(const std::string& display = {}) { return accessibilityTrusted(display); }
};

}  // namespace velmora
