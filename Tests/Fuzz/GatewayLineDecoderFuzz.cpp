// The gateway line decoder must read the same events however the bytes arrive, and every
// event it returns must be written back within its size estimate and read back unchanged.
#include "FuzzSupport.hpp"
#include "KeloMacCore/Gateway/GatewayLineDecoder.hpp"
#include "KeloMacCore/Gateway/GatewayWire.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView all = fuzz::input(data, size);
  if (all.empty()) return 0;
  // The first byte picks the line limit, small enough for the fuzzer to cross it.
  const std::int64_t limit = all[0] == 0 ? static_cast<std::int64_t>(GatewayWire::lineLimit) : all[0] * 16;
  const ByteView bytes = all.subspan(1);

  GatewayLineDecoder whole(limit);
  const auto wholeResult = whole.append(bytes);

  GatewayLineDecoder chunked(limit);
  std::vector<GatewayEvent> chunkedEvents;
  std::optional<std::error_code> chunkedError;
  std::size_t offset = 0;
  std::size_t step = 0;
  while (offset < bytes.size()) {
    const std::size_t chunk = 1 + (bytes[step++ % bytes.size()] % 13);
    const auto part = bytes.subspan(offset, std::min(chunk, bytes.size() - offset));
    offset += part.size();
    auto out = chunked.append(part);
    if (!out) {
      chunkedError = out.error();
      FUZZ_CHECK(chunked.failed() && chunked.pendingSize() == 0);
      break;
    }
    chunkedEvents.insert(chunkedEvents.end(), out->begin(), out->end());
    FUZZ_CHECK(chunked.pendingSize() <= chunked.limit());
  }

  if (!wholeResult) {
    FUZZ_CHECK(chunkedError.has_value() && *chunkedError == wholeResult.error());
    return 0;
  }
  FUZZ_CHECK(!chunkedError.has_value());
  FUZZ_CHECK(chunkedEvents == *wholeResult);
  FUZZ_CHECK(chunked.pendingSize() == whole.pendingSize());

  for (const auto& event : *wholeResult) {
    auto line = GatewayWire::encode(event);
    if (!line) continue;
    auto bound = GatewayWire::queuedByteBound(event);
    if (bound) FUZZ_CHECK(*bound >= line->size());
    GatewayLineDecoder reader(static_cast<std::int64_t>(GatewayWire::lineLimit));
    auto again = reader.append(*line);
    FUZZ_CHECK(again.has_value() && again->size() == 1 && again->front() == event);
  }
  return 0;
}
