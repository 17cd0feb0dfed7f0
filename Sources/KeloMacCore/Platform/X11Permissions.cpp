#include "KeloMacCore/Platform/X11Permissions.hpp"

#include "KeloMacCore/Platform/X11Connection.hpp"

namespace velmora {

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
  return connection.hasXTest() && !connection.failed();
}

}  // namespace velmora
