#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora {

// The error of saved records: the device book, its document and the own alias history.
enum class SavedDevicesError {
  invalidEntry,     // a scope, code, label, time, route or codec is not acceptable, or no such entry
  invalidDocument,  // a stored document is malformed
  limit,            // a size limit would be exceeded
  unavailable,      // writing the stored document was not confirmed
  malformedJSON,    // the stored bytes are not JSON, or a value has the wrong JSON type or is missing
};

std::string_view name(SavedDevicesError error) noexcept;

// The gateway a saved record belongs to. Build it through make() wherever the values come from
// outside: that is where the legacy port of the default gateway is folded into the main one.
struct SavedGatewayScope {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const SavedGatewayScope&) const = default;

  static std::expected<SavedGatewayScope, SavedDevicesError> make(std::string host, std::uint32_t port);
};

// The key of a saved device: its gateway and its 9-digit access code.
struct SavedDeviceAddress {
  SavedGatewayScope gateway;
  std::string code;
  bool operator==(const SavedDeviceAddress&) const = default;

  // The code must be exactly nine ASCII digits, the first not 0; nothing is trimmed here.
  static std::expected<SavedDeviceAddress, SavedDevicesError> make(SavedGatewayScope gateway, std::string code);
  // "host:port/code", the order ties are broken by.
  std::string text() const;
};

}  // namespace velmora

template <>
struct std::hash<velmora::SavedGatewayScope> {
  std::size_t operator()(const velmora::SavedGatewayScope& scope) const noexcept {
    return std::hash<std::string>{}(scope.host) * 31 + scope.port;
  }
};

template <>
struct std::hash<velmora::SavedDeviceAddress> {
  std::size_t operator()(const velmora::SavedDeviceAddress& address) const noexcept {
    return std::hash<velmora::SavedGatewayScope>{}(address.gateway) * 31 + std::hash<std::string>{}(address.code);
  }
};
