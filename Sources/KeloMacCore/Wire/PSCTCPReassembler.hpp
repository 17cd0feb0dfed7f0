#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>

#include "KeloMacCore/Wire/PSCTCPMessage.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"

namespace velmora {

// Joins fragmented messages, one open message per channel; channels may interleave.
// A refused fragment leaves every open assembly as it was.
class PSCTCPReassembler {
 public:
  struct Limits {
    std::size_t message = PSCTCPWire::maxBodySize;
    std::size_t total = PSCTCPWire::maxReassemblySize;
  };

  PSCTCPReassembler() = default;
  // Smaller limits let fuzzing reach the bounds without allocating tens of MiB per input.
  explicit PSCTCPReassembler(Limits limits) : limits_(limits) {}

  // The whole message (fragment bits cleared) once complete, nullopt while fragments are
  // outstanding.
  std::expected<std::optional<PSCTCPMessage>, PSCTCPWireError> accept(PSCTCPMessage message);

  std::size_t openAssemblies() const { return channels_.size(); }
  std::size_t bufferedBytes() const;

 private:
  struct Assembly {
    // What later fragments must match: the first fragment's type, sequence and masked flags.
    std::uint8_t type = 0;
    std::uint32_t sequence = 0;
    std::uint16_t maskedFlags = 0;
    Bytes body;
  };

  Limits limits_;
  std::map<std::uint8_t, Assembly> channels_;
};

}  // namespace velmora
