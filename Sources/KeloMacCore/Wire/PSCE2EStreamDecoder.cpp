/*
 * Turns a stream of sealed frames, cut at arbitrary points, into plain frames. append hands the
 * unread bytes to openFrames, which opens as many whole frames as it finds and reports how many
 * bytes they took; the rest waits in buffer_, with offset_ marking where unread data begins.
 * Frames must be opened in stream order, and a failure closes the shared cipher for good.
 */
#include "KeloMacCore/Wire/PSCE2EStreamDecoder.hpp"

namespace velmora {

PSCE2EStreamDecoder::PSCE2EStreamDecoder(std::shared_ptr<PSCTCPAead> crypto) : crypto_(std::move(crypto)) {}

std::expected<std::size_t, SessionE2EError> PSCE2EStreamDecoder::openFrames(ByteView unread, Bytes& out) {
  constexpr std::size_t headerSize = PSCTCPAead::headerSize;
  std::size_t consumed = 0;
  while (unread.size() - consumed >= headerSize) {
    const ByteView rest = unread.subspan(consumed);
    const std::size_t n = *ByteReader(rest.subspan(4, 4)).u32();
    // Checked before waiting for the body, so an oversized announcement fails at once instead of
    // making the buffer grow.
    if (n > PSCTCPAead::maxBody) return std::unexpected(SessionE2EError::invalidSize);
    const std::size_t frame = headerSize + PSCTCPAead::overhead + n;
    if (rest.size() < frame) break;
    const ByteView header = rest.first(headerSize);
    // The plain header goes out before the body is opened, so a failed open leaves it behind;
    // append trims it off.
    out.insert(out.end(), header.begin(), header.end());
    auto opened = crypto_->open(header, rest.subspan(headerSize, PSCTCPAead::counterSize),
                                rest.subspan(headerSize + PSCTCPAead::counterSize, n + PSCTCPAead::tagSize), out);
    if (!opened) return std::unexpected(opened.error());
    consumed += frame;
  }
  return consumed;
}

std::expected<void, SessionE2EError> PSCE2EStreamDecoder::append(ByteView bytes, Bytes& out) {
  if (crypto_->failed()) return std::unexpected(SessionE2EError::sessionFailed);
  const std::size_t start = out.size();
  const auto fail = [&](SessionE2EError error) {
    crypto_->close();
    // Also removes frames this call had already opened, so the caller gets all of a call's output
    // or none.
    out.resize(start);
    return std::unexpected(error);
  };
  if (offset_ == buffer_.size()) {
    // Nothing pending: open straight from the received bytes and keep only an incomplete tail.
    buffer_.clear();
    offset_ = 0;
    auto consumed = openFrames(bytes, out);
    if (!consumed) return fail(consumed.error());
    buffer_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(*consumed), bytes.end());
    return {};
  }
  // A partial frame is waiting, so the new bytes must join it to form one contiguous view.
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  auto consumed = openFrames(ByteView(buffer_).subspan(offset_), out);
  if (!consumed) return fail(consumed.error());
  offset_ += *consumed;
  // With a few opened bytes before a pending tail, nothing is moved; offset_ simply skips them.
  if (offset_ > compactThreshold || offset_ == buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  return {};
}

std::expected<Bytes, SessionE2EError> PSCE2EStreamDecoder::append(ByteView bytes) {
  Bytes out;
  if (auto decoded = append(bytes, out); !decoded) return std::unexpected(decoded.error());
  return out;
}

}  // namespace velmora
