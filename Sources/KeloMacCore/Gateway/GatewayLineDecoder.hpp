#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Gateway/GatewayWireError.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {

// Turns received bytes into gateway messages, one per line. The first failure of any kind
// is final: every later append() fails with decoderFailed until the owner calls reset().
class GatewayLineDecoder {
 public:
  // `limit`: the most bytes a line may hold before its line feed (a trailing CR counts);
  // anything below 1 becomes 1.
  explicit GatewayLineDecoder(std::int64_t limit);

  // The messages completed by `bytes`, in arrival order. On failure the messages of this
  // call are dropped with the partial line. Errors: GatewayWireError (oversizedFrame,
  // invalidEvent, decoderFailed) or the reader's JSONError (malformed, tooDeep, typeMismatch,
  // duplicateKey: the envelope names a key twice). A message whose body repeats a key is
  // left out and counted in dropped().
  std::expected<std::vector<GatewayEvent>, std::error_code> append(ByteView bytes);

  // Back to working with nothing pending.
  void reset() noexcept;

  std::size_t limit() const noexcept { return limit_; }
  bool failed() const noexcept { return failed_; }
  std::size_t pendingSize() const noexcept { return pending_.size(); }
  // Messages left out since the decoder was made because their body repeats a key.
  std::size_t dropped() const noexcept { return dropped_; }

 private:
  std::expected<void, std::error_code> decodeLine(std::string_view line, std::vector<GatewayEvent>& out);
  std::unexpected<std::error_code> fail(std::error_code error);

  std::string pending_;
  std::size_t limit_;
  bool failed_ = false;
  std::size_t dropped_ = 0;
};

}  // namespace velmora
