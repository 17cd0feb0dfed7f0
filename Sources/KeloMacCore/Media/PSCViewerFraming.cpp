/*
 * Turns message bodies into wire frames and received bytes back into messages for one attempt.
 * Outgoing bodies pass through frame(), which encodes them with the channel's next sequence and
 * seals them when there is a cipher. Incoming bytes pass through open(), which unseals them and
 * cuts them into frames; the caller then gives each frame to reassemble(). Both directions share
 * one cipher, so close() stops both.
 */
#include "KeloMacCore/Media/PSCViewerFraming.hpp"

#include "KeloMacCore/Media/PSCViewerTransportError.hpp"
#include "KeloMacCore/Wire/PSCTCPAead.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"

namespace velmora {

namespace {

std::string protocolReason(std::string_view description) { return "protocol: " + std::string(description); }

template <typename Error>
PSCViewerFraming::Failure encodeFailure(Error error) {
  return {pscErrorCode(error), "encode: " + std::string(toString(error))};
}

}  // namespace

PSCViewerFraming::PSCViewerFraming(std::shared_ptr<PSCTCPAead> cipher) : cipher_(std::move(cipher)) {
  if (cipher_) opener_.emplace(cipher_);
}

std::expected<Bytes, PSCViewerFraming::Failure> PSCViewerFraming::frame(std::uint8_t type, std::uint8_t channel,
                                                                      Bytes body) {
  // `channel` indexes the four sequence counters directly, so it must be 0 to 3.
  auto encoded = PSCTCPWire::encode({type, channel, 0, sequences_[channel], std::move(body)});
  if (!encoded) return std::unexpected(encodeFailure(encoded.error()));
  if (cipher_) {
    auto sealed = cipher_->seal(*encoded);
    if (!sealed) return std::unexpected(encodeFailure(sealed.error()));
    encoded = std::move(*sealed);
  }
  // Reached only after encoding and sealing have succeeded. With the counter at 5, a refused body
  // leaves 5 for the next frame, so the host sees no gap.
  ++sequences_[channel];
  return std::move(*encoded);
}

std::expected<std::vector<PSCTCPMessage>, std::string> PSCViewerFraming::open(ByteView bytes) {
  if (opener_) {
    auto plain = opener_->append(bytes);
    if (!plain) return std::unexpected(protocolReason(toString(plain.error())));
    auto frames = decoder_.append(*plain);
    if (!frames) return std::unexpected(protocolReason(toString(frames.error())));
    return std::move(*frames);
  }
  auto frames = decoder_.append(bytes);
  if (!frames) return std::unexpected(protocolReason(toString(frames.error())));
  return std::move(*frames);
}

std::expected<std::optional<PSCTCPMessage>, std::string> PSCViewerFraming::reassemble(PSCTCPMessage frame) {
  auto whole = reassembler_.accept(std::move(frame));
  if (!whole) return std::unexpected(protocolReason(toString(whole.error())));
  return std::move(*whole);
}

void PSCViewerFraming::close() {
  if (cipher_) cipher_->close();
}

}  // namespace velmora
