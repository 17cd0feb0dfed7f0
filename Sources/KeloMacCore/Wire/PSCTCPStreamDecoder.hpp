#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/PSCTCPMessage.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"

namespace velmora {

// Cuts a plain PSC byte stream into messages. After the first error every append fails with
// `decoderFailed` until reset(): a stream that lost its framing cannot be trusted again.
class PSCTCPStreamDecoder {
 public:
  PSCTCPStreamDecoder() = default;

  // Every message completed by these bytes, in stream order. On failure the messages already
  // cut in this call are discarded and the buffered bytes dropped.
  std::expected<std::vector<PSCTCPMessage>, PSCTCPWireError> append(ByteView bytes);

  void reset();
  std::size_t pendingBytes() const { return pending_.size(); }
  bool failed() const { return failed_; }

 private:
  std::unexpected<PSCTCPWireError> fail(PSCTCPWireError error);

  Bytes pending_;
  bool failed_ = false;
};

}  // namespace velmora
