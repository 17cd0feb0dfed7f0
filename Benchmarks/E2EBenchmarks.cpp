// Sealed PSC frames against raw AES-256-GCM at the same sizes, in the same run: each iteration
// times a batch through the frame layer and the same batch through a bare keyed cipher, and the
// "ratio" counter is frame-layer time over raw time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "KeloMacCore/Platform/Aes256Gcm.hpp"
#include "KeloMacCore/Wire/PSCE2EStreamDecoder.hpp"
#include "KeloMacCore/Wire/PSCTCPAead.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"

namespace velmora {
namespace {

// Each clock reading spans this many frames, which spreads the cost of reading the clock. It is
// also the length of the sealed run that openBenchmark prepares, and the per-frame counters divide
// by it.
constexpr int kBatch = 32;
const std::string kRoot(64, 'a');

SecretBytes socketSecret() { return *PSCTCPAead::socketSecret(kRoot, Bytes(32, 1), Bytes(32, 2)); }

// The encoded frame is longer than `bodySize` by the wire header, which BM_PSCFrameSeal strips
// again to give the bare cipher the body alone.
Bytes plainFrame(std::size_t bodySize, std::uint32_t sequence) {
  return *PSCTCPWire::encode(PSCTCPMessage{PSCMessageType::video, PSCChannel::video, 0, sequence,
                                           Bytes(bodySize, 0x5a)});
}

// A bare cipher with the frame layer's nonce shape and additional data.
struct RawCipher {
  Aes256Gcm aead = *Aes256Gcm::create(Bytes(kAes256KeySize, 0x42));
  Bytes nonce = Bytes(kAesGcmNonceSize, 0);
  // The content is arbitrary, but opening has to pass the same bytes as sealing or the tag check
  // fails.
  Bytes aad = Bytes(PSCTCPWire::headerSize, 0x01);
  std::uint64_t counter = 0;

  // Steps the counter, then writes it big-endian into nonce bytes 4 to 11, leaving the first four
  // zero: counter 258 puts 1 in byte 10 and 2 in byte 11. The view points into `nonce`, so the
  // following call overwrites it; copy it to keep it.
  ByteView next() {
    ++counter;
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    return nonce;
  }
};

// `prepare` runs untimed before each batch.
template <typename Prepare, typename Ours, typename Raw>
void compare(benchmark::State& state, Prepare prepare, Ours ours, Raw raw) {
  using Clock = std::chrono::steady_clock;
  Clock::duration oursTime{}, rawTime{};
  for (auto _ : state) {
    // Outside t0 to t2, so the counters leave it out. The library's own time per iteration still
    // includes it, along with both batches.
    prepare();
    const auto t0 = Clock::now();
    if (!ours()) {
      state.SkipWithError("frame layer failed");
      return;
    }
    const auto t1 = Clock::now();
    if (!raw()) {
      state.SkipWithError("raw cipher failed");
      return;
    }
    const auto t2 = Clock::now();
    oursTime += t1 - t0;
    rawTime += t2 - t1;
  }
  const double frames = static_cast<double>(state.iterations()) * kBatch;
  const double oursNs = std::chrono::duration<double, std::nano>(oursTime).count();
  const double rawNs = std::chrono::duration<double, std::nano>(rawTime).count();
  state.counters["psc_ns_per_frame"] = oursNs / frames;
  state.counters["raw_ns_per_frame"] = rawNs / frames;
  // One iteration with 64000 ns for ours and 48000 ns for raw gives 2000 and 1500 ns per frame and
  // a ratio of about 1.33.
  state.counters["ratio"] = rawNs > 0 ? oursNs / rawNs : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(frames) * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(1024)->Arg(64 * 1024); }

void BM_PSCFrameSeal(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto cipher = *PSCTCPAead::fromSecret(socketSecret(), true);
  const Bytes wire = plainFrame(size, 1);
  RawCipher raw;
  const ByteView body = ByteView(wire).subspan(PSCTCPWire::headerSize);
  Bytes out;
  // Room for a whole sealed frame up front; clear() keeps the capacity, so buffer growth stays out
  // of the timing.
  out.reserve(wire.size() + PSCTCPAead::overhead);
  compare(
      state, [] {},
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          out.clear();
          if (!cipher->seal(wire, out)) return false;
        }
        benchmark::DoNotOptimize(out.data());
        return true;
      },
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          out.clear();
          if (!raw.aead.seal(raw.next(), body, raw.aad, out)) return false;
        }
        benchmark::DoNotOptimize(out.data());
        return true;
      });
}
BENCHMARK(BM_PSCFrameSeal)->Apply(sizes);

// Opening needs the next counter each time, so every batch opens a fresh sealed run with a fresh
// receiving cipher; only the opening is timed.
template <bool ThroughDecoder>
void openBenchmark(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const SecretBytes secret = socketSecret();
  auto sender = *PSCTCPAead::fromSecret(secret, true);
  std::vector<Bytes> sealed;
  Bytes stream;
  for (int i = 0; i < kBatch; ++i) {
    sealed.push_back(*sender->seal(plainFrame(size, static_cast<std::uint32_t>(i + 1))));
    // The same sealed bytes are kept twice, as separate frames and end to end, so both variants
    // open identical input.
    stream.insert(stream.end(), sealed.back().begin(), sealed.back().end());
  }
  RawCipher raw;
  std::vector<std::pair<Bytes, Bytes>> rawSealed;  // nonce, sealed
  const Bytes body(size, 0x5a);
  for (int i = 0; i < kBatch; ++i) {
    const ByteView next = raw.next();
    // An owned copy, since the next turn of the loop rewrites the bytes behind `next`.
    Bytes nonce(next.begin(), next.end());
    rawSealed.emplace_back(nonce, *raw.aead.seal(nonce, body, raw.aad));
  }
  Bytes out;
  out.reserve(size + PSCTCPWire::headerSize);
  // Shared by the two lambdas below: the untimed one replaces it, the timed one opens with it.
  std::shared_ptr<PSCTCPAead> receiver;
  compare(
      state, [&] { receiver = *PSCTCPAead::fromSecret(secret, false); },
      [&] {
        if constexpr (ThroughDecoder) {
          // Built anew for each batch inside the timed part, so its construction counts towards
          // the frame layer's time. It gets the whole run in a single append.
          PSCE2EStreamDecoder decoder(receiver);
          out.clear();
          if (!decoder.append(stream, out)) return false;
        } else {
          for (const Bytes& frame : sealed) {
            out.clear();
            const ByteView f = frame;
            // The frame is cut by hand into its first 12 bytes, the next 8 and the rest. Frames
            // must go in the order they were sealed, because one receiver opens them all.
            if (!receiver->open(f.first(12), f.subspan(12, 8), f.subspan(20), out)) return false;
          }
        }
        benchmark::DoNotOptimize(out.data());
        return true;
      },
      [&] {
        // The bare cipher takes its nonce from the caller, so the same messages open again in
        // every iteration without a fresh object.
        for (const auto& [nonce, message] : rawSealed) {
          out.clear();
          if (!raw.aead.open(nonce, message, raw.aad, out)) return false;
        }
        benchmark::DoNotOptimize(out.data());
        return true;
      });
}

// Frame boundaries are known beforehand here, so what BM_PSCStreamDecode takes beyond this is the
// decoder's share.
void BM_PSCFrameOpen(benchmark::State& state) { openBenchmark<false>(state); }
BENCHMARK(BM_PSCFrameOpen)->Apply(sizes);

// The real receive path: bytes through the stream decoder.
void BM_PSCStreamDecode(benchmark::State& state) { openBenchmark<true>(state); }
BENCHMARK(BM_PSCStreamDecode)->Apply(sizes);

}  // namespace
}  // namespace velmora
