#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// The gateway a saved record belongs to.
struct SavedGatewayScope {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const SavedGatewayScope&) const = default;
};

// The key of a saved device: its gateway and its 9-digit access code.
struct SavedDeviceAddress {
  SavedGatewayScope gateway;
  std::string code;
  bool operator==(const SavedDeviceAddress&) const = default;
};

}  // namespace velmora
