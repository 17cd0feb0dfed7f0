#pragma once

#include <cstddef>
#include <expected>
#include <memory>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/PSCTCPAead.hpp"
#include "KeloMacCore/Wire/SessionE2EError.hpp"

namespace velmora {

// Cuts the received byte stream into sealed frames and opens them, giving back plain PSC frames
// (header and body) for the frame decoder. Used on the receiving strand only.
class PSCE2EStreamDecoder {
 public:
  // Consumed bytes are dropped only past this much, or when all is consumed, so a long run of small
  // frames is not copied once per frame.
  static constexpr std::size_t compactThreshold = 1024 * 1024;

  explicit PSCE2EStreamDecoder(std::shared_ptr<PSCTCPAead> crypto);

  // The plain frames completed by these bytes. Any failure (an announced body over 16 MiB, or a
  // frame that does not open) closes the cipher, so the stream stays failed.
  std::expected<Bytes, SessionE2EError> append(ByteView bytes);
  // Appends the plain frames to out; on failure out holds what was there before.
  std::expected<void, SessionE2EError> append(ByteView bytes, Bytes& out);

  // Received bytes not yet opened: at most the start of one frame.
  std::size_t pendingBytes() const { return buffer_.size() - offset_; }
  // Everything held, opened bytes awaiting compaction included.
  std::size_t bufferedBytes() const { return buffer_.size(); }

 private:
  // Opens the whole frames at the start of `unread`; returns how many bytes they took.
  std::expected<std::size_t, SessionE2EError> openFrames(ByteView unread, Bytes& out);

  std::shared_ptr<PSCTCPAead> crypto_;
  Bytes buffer_;
  std::size_t offset_ = 0;
};

}  // namespace velmora
