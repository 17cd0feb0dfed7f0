#pragma once

#include <cstdint>

#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {

// Running CRC-32 (ISO-HDLC / IEEE 802.3, reflected 0xEDB88320) used to verify transfers and PNG
// chunks.
class PSCCRC32 {
 public:
  void update(ByteView bytes);
  // The register before the final complement; 0xFFFFFFFF for no bytes.
  std::uint32_t value() const { return value_; }
  std::uint32_t checksum() const { return ~value_; }

  static std::uint32_t of(ByteView bytes) {
    PSCCRC32 crc;
    crc.update(bytes);
    return crc.checksum();
  }

  bool operator==(const PSCCRC32&) const = default;

 private:
  std::uint32_t value_ = 0xFFFFFFFFu;
};

}  // namespace velmora
