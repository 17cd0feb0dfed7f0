// The reassembler must keep its bounds, return only whole messages, leave its state untouched
// on refusal and join exactly the bytes it was given.
#include <array>

#include "FuzzSupport.hpp"
#include "KeloMacCore/Wire/PSCTCPReassembler.hpp"
#include "KeloMacCore/Wire/PSCTCPStreamDecoder.hpp"

using namespace velmora;

namespace {

// An independent count to hold against the reassembler's result. An empty slot means that no
// fragments are being joined on that channel, so one shadow must stay with one reassembler for the
// whole run.
struct Shadow {
  std::array<std::optional<std::size_t>, 256> joined{};  // bytes accepted per open channel
};

void feed(PSCTCPReassembler& reassembler, Shadow& shadow, PSCTCPMessage message,
          std::size_t totalLimit = PSCTCPWire::maxReassemblySize, std::size_t messageLimit = PSCTCPWire::maxBodySize) {
  // Everything needed later is read here, since accept takes the message by move.
  const auto channel = message.channel;
  const bool fragment = (message.flags & PSCTCPWire::fragment) != 0;
  const std::size_t size = message.body.size();
  const auto openBefore = reassembler.openAssemblies();
  const auto bufferedBefore = reassembler.bufferedBytes();

  auto result = reassembler.accept(std::move(message));
  if (!result) {
    // The shadow stays as it was too, so a later fragment continues from the total before the
    // refusal.
    FUZZ_CHECK(reassembler.openAssemblies() == openBefore);
    FUZZ_CHECK(reassembler.bufferedBytes() == bufferedBefore);
    return;
  }
  FUZZ_CHECK(reassembler.bufferedBytes() <= totalLimit);
  FUZZ_CHECK(reassembler.openAssemblies() <= 4);
  if (!fragment) {
    FUZZ_CHECK(result->has_value() && (*result)->body.size() == size);
    return;
  }
  // With 100 bytes joined and 50 more accepted, the total is 150: it is stored while the message
  // is incomplete, otherwise the joined body must have exactly 150 bytes and the slot is cleared.
  const std::size_t total = shadow.joined[channel].value_or(0) + size;
  if (!result->has_value()) {
    shadow.joined[channel] = total;
    return;
  }
  const auto& whole = **result;
  FUZZ_CHECK((whole.flags & ~PSCTCPWire::wireFlagMask) == 0);
  FUZZ_CHECK(whole.body.size() == total);
  FUZZ_CHECK(whole.body.size() <= messageLimit);
  shadow.joined[channel].reset();
}

PSCTCPMessage scripted(ByteView op) {
  static constexpr std::array<std::uint8_t, 4> types{0x10, 0x11, 0x22, 0x12};
  const std::uint8_t bits = op[0];
  // Bits 2 to 4 of the first byte become flag bits 13 to 15 and bit 5 becomes flag bit 0. For
  // example, 0x25 gives channel 1 and flags 0x2001.
  const std::uint16_t flags = static_cast<std::uint16_t>(((bits >> 2) & 0x7) << 13) | ((bits >> 5) & 1);
  const std::uint16_t code = static_cast<std::uint16_t>(op[3] | (op[4] << 8));
  // The top bit is dropped, so a body has at most 32767 bytes: 0x34 then 0x92 reads as 0x9234 and
  // gives 0x1234, or 4660 bytes.
  const std::size_t bodySize = code & 0x7FFF;
  return {types[op[1] % types.size()], static_cast<std::uint8_t>(bits & 3), flags, op[2], Bytes(bodySize, op[5])};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes = fuzz::input(data, size);
  if (bytes.empty()) return 0;
  PSCTCPReassembler reassembler;
  Shadow shadow;

  if (bytes[0] == 0) {
    PSCTCPStreamDecoder decoder;
    auto messages = decoder.append(bytes.subspan(1));
    if (!messages) return 0;
    for (auto& message : *messages) feed(reassembler, shadow, std::move(message));
    return 0;
  }

  PSCTCPReassembler scaled({fuzz::ReassemblerOp::messageLimit, fuzz::ReassemblerOp::totalLimit});
  // Trailing bytes too few for a whole operation are ignored.
  for (std::size_t at = 1; at + fuzz::ReassemblerOp::size <= bytes.size(); at += fuzz::ReassemblerOp::size) {
    // These limits must match the ones the reassembler was built with, or feed would check against
    // its wire defaults.
    feed(scaled, shadow, scripted(bytes.subspan(at, fuzz::ReassemblerOp::size)), fuzz::ReassemblerOp::totalLimit,
         fuzz::ReassemblerOp::messageLimit);
  }
  return 0;
}
