// Annex B splitting, re-framing, the video message reader and the low-latency queue.
#include "FuzzSupport.hpp"
#include "KeloMacCore/Media/PSCLowLatencyVideoQueue.hpp"
#include "KeloMacCore/Wire/AnnexB.hpp"
#include "KeloMacCore/Wire/PSCHostWire.hpp"
#include "KeloMacCore/Wire/PSCVideoWire.hpp"

using namespace velmora;

// Puts one input through three independent checks, and a failed check aborts the run. The bytes
// are first split into units, which are joined again with four-byte start codes and split once
// more. The same bytes then travel as a video payload through the host's writer and the viewer's
// reader. Last, they act as a script of offers and pops on a small queue.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes = fuzz::input(data, size);

  auto units = AnnexB::units(bytes);
  if (units) {
    FUZZ_CHECK(!units->empty());
    Bytes rebuilt;
    std::size_t total = 0;
    for (const auto& unit : *units) {
      // A trailing zero would run into the next start code in the rebuilt stream, and the second
      // split could then differ.
      FUZZ_CHECK(!unit.empty() && unit.back() != 0);
      total += unit.size();
      rebuilt.insert(rebuilt.end(), {0, 0, 0, 1});
      rebuilt.insert(rebuilt.end(), unit.begin(), unit.end());
    }
    auto prefixed = AnnexB::lengthPrefixed(*units);
    // Each unit gains a four-byte length, so units of 3 and 5 bytes give 16.
    FUZZ_CHECK(prefixed.has_value() && prefixed->size() == total + 4 * units->size());
    auto again = AnnexB::units(rebuilt);
    FUZZ_CHECK(again.has_value() && *again == *units);
  }

  // The same bytes as a video payload for both codecs.
  for (std::uint8_t codec : {std::uint8_t{0}, std::uint8_t{1}}) {
    PSCVideoAccessUnit unit{1, 2, 3, static_cast<PSCVideoCodec>(codec), false, Bytes(bytes.begin(), bytes.end())};
    auto message = PSCHostWire::video(unit);
    FUZZ_CHECK(message.has_value() == (units.has_value() && !bytes.empty()));
    if (!message) continue;
    auto parsed = PSCVideoWire::parse(*message, codec);
    FUZZ_CHECK(parsed.has_value());
    FUZZ_CHECK(parsed->annexB == unit.annexB);
    // The unit was built with false here, yet the parsed flag has to agree with a scan of the
    // payload.
    FUZZ_CHECK(parsed->keyframe == PSCVideoWire::containsRandomAccessNAL(unit.annexB, codec));
  }

  // Each byte drives one queue operation.
  PSCLowLatencyVideoQueue queue(1 + (bytes.empty() ? 0 : bytes[0] % 6));
  // The first byte sets the capacity and is also the first operation: 11 gives capacity 6, then
  // pops the still empty queue.
  for (auto byte : bytes) {
    if ((byte & 3) == 3) {
      queue.popFirst();
    } else {
      queue.offer(PSCVideoAccessUnit{0, 0, byte, PSCVideoCodec::h264, (byte & 3) == 0, {}});
      FUZZ_CHECK(queue.count() <= queue.capacity());
      FUZZ_CHECK(!queue.waitingForKeyframe() || queue.count() == 0);
    }
  }
  return 0;
}
