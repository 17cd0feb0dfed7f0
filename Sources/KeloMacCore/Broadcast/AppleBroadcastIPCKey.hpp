#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "KeloMacCore/Broadcast/AppleBroadcastIPCError.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {

struct AppleDeviceIdentity;

// The channel key both processes derive on their own from the device identity they share; it
// never crosses the socket and is never printed.
class AppleBroadcastIPCKey {
 public:
  static constexpr std::size_t size = 32;
  // The 27-byte HKDF label both processes share (26 ASCII characters and a zero byte).
  static constexpr std::string_view derivationLabel{"velmora-broadcast-ipc-key1\0", 27};

  // HKDF-SHA256 over the 32 seed bytes, salted with the upper-case install id, labelled with
  // derivationLabel followed by the device id. An unusable identity: invalidConfiguration.
  static AppleBroadcastIPCResult<AppleBroadcastIPCKey> derive(const AppleDeviceIdentity& identity);

  AppleBroadcastIPCKey(const AppleBroadcastIPCKey&) = default;
  AppleBroadcastIPCKey& operator=(const AppleBroadcastIPCKey&) = default;
  ~AppleBroadcastIPCKey();

  ByteView value() const { return value_; }

  std::string description() const { return "AppleBroadcastIPCKey(<redacted>)"; }

 private:
  AppleBroadcastIPCKey() = default;
  std::array<std::uint8_t, size> value_{};
};

}  // namespace velmora
