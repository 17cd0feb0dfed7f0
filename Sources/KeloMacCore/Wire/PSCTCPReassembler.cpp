/*
 * Joins message fragments into whole messages, with at most one open assembly per channel, so
 * channels may interleave. Unfragmented messages pass straight through. Each error returns before
 * anything is stored, which leaves the open assemblies as they were.
 */
#include "KeloMacCore/Wire/PSCTCPReassembler.hpp"

namespace velmora {

std::size_t PSCTCPReassembler::bufferedBytes() const {
  std::size_t total = 0;
  for (const auto& [channel, assembly] : channels_) total += assembly.body.size();
  return total;
}

std::expected<std::optional<PSCTCPMessage>, PSCTCPWireError> PSCTCPReassembler::accept(PSCTCPMessage message) {
  const auto channel = message.channel;
  auto open = channels_.find(channel);

  if ((message.flags & PSCTCPWire::fragment) == 0) {
    // A whole message may not cut into an unfinished one on its own channel.
    if (open != channels_.end()) return std::unexpected(PSCTCPWireError::unfinishedFragment);
    return std::optional<PSCTCPMessage>(std::move(message));
  }

  const bool isFirst = (message.flags & PSCTCPWire::first) != 0;
  const std::uint16_t masked = message.flags & PSCTCPWire::wireFlagMask;
  if (isFirst && open != channels_.end()) return std::unexpected(PSCTCPWireError::overlappingFragment);
  if (!isFirst && open == channels_.end()) return std::unexpected(PSCTCPWireError::fragmentWithoutFirst);

  if (!isFirst) {
    const Assembly& assembly = open->second;
    if (assembly.type != message.type || assembly.sequence != message.sequence || assembly.maskedFlags != masked) {
      return std::unexpected(PSCTCPWireError::fragmentLineageMismatch);
    }
  }

  const std::size_t held = isFirst ? 0 : open->second.body.size();
  // One limit covers this message, the other all channels together. With limits of 100 and 150,
  // and channels holding 80 and 60, 20 more bytes for the second fit its message (80) but not the
  // total (160).
  if (held + message.body.size() > limits_.message || bufferedBytes() + message.body.size() > limits_.total) {
    return std::unexpected(PSCTCPWireError::fragmentLimit);
  }

  // Only now, with every check passed, is a new assembly opened.
  if (isFirst) {
    open = channels_.emplace(channel, Assembly{message.type, message.sequence, masked, {}}).first;
  }
  Assembly& assembly = open->second;
  if (assembly.body.empty()) {
    assembly.body = std::move(message.body);
  } else {
    assembly.body.insert(assembly.body.end(), message.body.begin(), message.body.end());
  }

  if ((message.flags & PSCTCPWire::last) == 0) return std::optional<PSCTCPMessage>();

  // The body is moved out before the erase, which destroys the entry `assembly` refers to. A
  // fragment marked both first and last gets here in one call.
  PSCTCPMessage whole{assembly.type, channel, masked, assembly.sequence, std::move(assembly.body)};
  channels_.erase(open);
  return std::optional<PSCTCPMessage>(std::move(whole));
}

}  // namespace velmora
