// The stream decoder must cut the same messages however the bytes are delivered, and every
// message it returns must encode back to exactly the bytes it came from.
#include "FuzzSupport.hpp"
#include "KeloMacCore/Wire/PSCTCPStreamDecoder.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes = fuzz::input(data, size);

  PSCTCPStreamDecoder whole;
  const auto wholeResult = whole.append(bytes);

  // Chunk sizes come from the input itself so that libFuzzer explores split points too.
  PSCTCPStreamDecoder chunked;
  std::vector<PSCTCPMessage> chunkedMessages;
  std::optional<PSCTCPWireError> chunkedError;
  std::size_t offset = 0;
  std::size_t step = 0;
  while (offset < bytes.size() && !chunkedError) {
    const std::size_t chunk = 1 + (bytes[step++ % bytes.size()] % 17);
    const auto part = bytes.subspan(offset, std::min(chunk, bytes.size() - offset));
    offset += part.size();
    auto out = chunked.append(part);
    if (!out) {
      chunkedError = out.error();
      FUZZ_CHECK(chunked.failed() && chunked.pendingBytes() == 0);
      FUZZ_CHECK(chunked.append(part).error() == PSCTCPWireError::decoderFailed);
      break;
    }
    chunkedMessages.insert(chunkedMessages.end(), out->begin(), out->end());
    FUZZ_CHECK(chunked.pendingBytes() < PSCTCPWire::headerSize + PSCTCPWire::maxBodySize);
  }

  if (!wholeResult) {
    FUZZ_CHECK(chunkedError.has_value() && *chunkedError == wholeResult.error());
    FUZZ_CHECK(whole.failed());
    return 0;
  }
  FUZZ_CHECK(!chunkedError.has_value());
  FUZZ_CHECK(chunkedMessages == *wholeResult);
  FUZZ_CHECK(chunked.pendingBytes() == whole.pendingBytes());

  Bytes reencoded;
  for (const auto& message : *wholeResult) {
    auto frame = PSCTCPWire::encode(message);
    FUZZ_CHECK(frame.has_value());
    reencoded.insert(reencoded.end(), frame->begin(), frame->end());
  }
  FUZZ_CHECK(reencoded.size() + whole.pendingBytes() == bytes.size());
  FUZZ_CHECK(std::equal(reencoded.begin(), reencoded.end(), bytes.begin()));
  return 0;
}
