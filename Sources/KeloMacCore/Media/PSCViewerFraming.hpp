#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/PSCE2EStreamDecoder.hpp"
#include "KeloMacCore/Wire/PSCTCPMessage.hpp"
#include "KeloMacCore/Wire/PSCTCPReassembler.hpp"
#include "KeloMacCore/Wire/PSCTCPStreamDecoder.hpp"

namespace velmora {

class PSCTCPAead;

// The PSC frames of one media socket, both ways: a sequence per channel and, once the end-to-end
// keys are set, sealing on the way out; opening, cutting and reassembling on the way in. A
// failure names the reason the attempt ends with. Used on the transport's queue only.
class PSCViewerFraming {
 public:
  struct Failure {
    std::error_code code;  // what a send's completion carries
    std::string reason;    // what the attempt ends with
  };

  // Plain frames when there is no cipher.
  explicit PSCViewerFraming(std::shared_ptr<PSCTCPAead> cipher = nullptr);

  // The next frame of `channel` (one of PSCChannel), sealed when there is a cipher. The channel's
  // sequence moves on only when the frame is made.
  std::expected<Bytes, Failure> frame(std::uint8_t type, std::uint8_t channel, Bytes body);
  // The frames these received bytes complete, in order.
  std::expected<std::vector<PSCTCPMessage>, std::string> open(ByteView bytes);
  // The whole message a frame completes; none while fragments are missing.
  std::expected<std::optional<PSCTCPMessage>, std::string> reassemble(PSCTCPMessage frame);

  bool sealed() const { return cipher_ != nullptr; }
  // Closes the cipher for good, both ways.
  void close();

 private:
  std::shared_ptr<PSCTCPAead> cipher_;
  std::optional<PSCE2EStreamDecoder> opener_;
  PSCTCPStreamDecoder decoder_;
  PSCTCPReassembler reassembler_;
  std::array<std::uint32_t, 4> sequences_{0, 0, 0, 0};
};

}  // namespace velmora
