/*
 * Answers whether the screen can be read and input sent by probing an X server. The two status
 * functions share one helper that rules out Wayland, then an empty name, then a display that does
 * not open, and only then runs the check; the boolean forms skip the first two steps. Each probe
 * that gets a name opens its own connection and drops it on return.
 */
#include "KeloMacCore/Platform/X11Permissions.hpp"

#include <cstdlib>

#include "KeloMacCore/Platform/X11Connection.hpp"

namespace velmora {

namespace {

X11PermissionStatus status(const X11DisplayTarget& target, bool (*check)(const X11Connection&)) {
  // Under a Wayland session the X display is XWayland's: it shows and takes input for X clients
  // only, so the desktop would go out black and clicks would miss it.
  if (target.wayland) return X11PermissionStatus::waylandOnly;
  if (target.display.empty()) return X11PermissionStatus::noDisplay;
  auto connection = X11Connection::open(target.display);
  if (!connection) return X11PermissionStatus::displayUnreachable;
  return check(**connection) ? X11PermissionStatus::granted : X11PermissionStatus::notGranted;
}

}  // namespace

X11DisplayTarget X11DisplayTarget::fromEnvironment() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A std::string cannot be built from null, so an unset DISPLAY becomes an empty name.
  // WAYLAND_DISPLAY counts only when it is set and not empty.
  return {display ? display : "", wayland && *wayland};
}

X11PermissionStatus X11Permissions::screenCaptureStatus(const X11DisplayTarget& target) {
  return status(target, [](const X11Connection& connection) { return screenCaptureAccess(connection); });
}

X11PermissionStatus X11Permissions::accessibilityStatus(const X11DisplayTarget& target) {
  return status(target, [](const X11Connection& connection) { return accessibilityTrusted(connection); });
}

bool X11Permissions::screenCaptureAccess(const std::string& display) {
  auto connection = X11Connection::open(display);
  return connection && screenCaptureAccess(**connection);
}

bool X11Permissions::accessibilityTrusted(const std::string& display) {
  auto connection = X11Connection::open(display);
  return connection && accessibilityTrusted(**connection);
}

bool X11Permissions::screenCaptureAccess(const X11Connection& connection) { return connection.canReadRoot(); }

bool X11Permissions::accessibilityTrusted(const X11Connection& connection) {
  // The extension flag alone could come from a connection that has broken since, so the failure
  // state is asked as well.
  return connection.hasXTest() && !connection.failed();
}

}  // namespace velmora
