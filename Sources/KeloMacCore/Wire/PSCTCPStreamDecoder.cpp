/*
 * Turns bytes that arrive in arbitrary pieces into whole, validated messages. append adds new
 * bytes to what earlier calls left over, cuts as many frames as that holds and keeps the
 * unfinished tail in pending_. An error goes through fail, which latches failed_ until reset
 * clears it.
 */
#include "KeloMacCore/Wire/PSCTCPStreamDecoder.hpp"

namespace velmora {

std::unexpected<PSCTCPWireError> PSCTCPStreamDecoder::fail(PSCTCPWireError error) {
  failed_ = true;
  pending_.clear();
  pending_.shrink_to_fit();
  return std::unexpected(error);
}

std::expected<std::vector<PSCTCPMessage>, PSCTCPWireError> PSCTCPStreamDecoder::append(ByteView bytes) {
  if (failed_) return std::unexpected(PSCTCPWireError::decoderFailed);
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());

  std::vector<PSCTCPMessage> messages;
  std::size_t offset = 0;
  while (pending_.size() - offset >= PSCTCPWire::headerSize) {
    const ByteView rest = ByteView(pending_).subspan(offset);
    // The header is judged as soon as it is complete, so an oversized frame is refused
    // before any of its body is buffered.
    auto header = PSCTCPWire::header(rest);
    if (!header) return fail(header.error());
    // With 20 bytes left and a length of 10, only 8 body bytes are there, so the frame waits
    // whole, header included.
    if (rest.size() - PSCTCPWire::headerSize < header->length) break;

    const auto body = rest.subspan(PSCTCPWire::headerSize, header->length);
    PSCTCPMessage message{header->type, header->channel, header->flags, header->sequence, Bytes(body.begin(), body.end())};
    if (auto valid = PSCTCPWire::validate(message); !valid) return fail(valid.error());
    messages.push_back(std::move(message));
    offset += PSCTCPWire::headerSize + header->length;
  }
  // Erased once after the loop, since rest and body are views into pending_.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
  return messages;
}

void PSCTCPStreamDecoder::reset() {
  pending_.clear();
  failed_ = false;
}

}  // namespace velmora
