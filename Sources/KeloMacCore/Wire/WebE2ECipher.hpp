#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/SealingDirection.hpp"
#include "KeloMacCore/Wire/SessionE2EError.hpp"

namespace velmora {

// The web viewer's media message cipher: one key and counter per direction and a replay window
// instead of a strict order, since web messages may be opened out of order. Shared by the web
// media channel's sending and receiving paths; each call holds the cipher's lock throughout.
//
// Sealed message: magic (4), counter (8, big-endian), ciphertext, tag (16); the first 12 bytes are
// authenticated as additional data.
class WebE2ECipher {
 public:
  static constexpr std::size_t headerSize = 12;
  static constexpr std::size_t maxMessage = 8 * 1024 * 1024;
  static constexpr std::size_t minSealed = headerSize + 1 + 16;
  static constexpr std::size_t maxSealed = headerSize + maxMessage + 16;
  static constexpr std::uint64_t window = 1024;
  static constexpr std::uint64_t maxCounter = (std::uint64_t{1} << 63) - 1;

  // From the 64-hex-character root (`encoding` otherwise) and the local role.
  static std::expected<std::shared_ptr<WebE2ECipher>, SessionE2EError> create(std::string_view root, bool host);

  // `sessionFailed` for an empty or oversized message, an exhausted counter or a failed cipher;
  // those fail only this call. A cipher error latches.
  std::expected<Bytes, SessionE2EError> seal(ByteView plain);
  // Accepts each counter once, in any order, within the window below the highest accepted one.
  // Every failure latches; a latched cipher answers `invalidSize`.
  std::expected<Bytes, SessionE2EError> open(ByteView sealed);

  static SealingDirection::CounterBytes counter(std::uint64_t value) { return SealingDirection::counterBytes(value); }

  ~WebE2ECipher();
  WebE2ECipher(const WebE2ECipher&) = delete;
  WebE2ECipher& operator=(const WebE2ECipher&) = delete;

 private:
  struct State;
  explicit WebE2ECipher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmora
