// AES-256-GCM sealing through the wrapper against raw OpenSSL EVP with a reused context, in the same
// run, at the frame sizes of the media path.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>

#include "KeloMacCore/Platform/Aes256Gcm.hpp"

namespace velmora {
namespace {

const Bytes kKey(kAes256KeySize, 0x42);
const Bytes kAad(12, 0x01);  // a frame header's worth

// A fresh nonce per message, as the frame counters give.
void nextNonce(Bytes& nonce, std::uint64_t& counter) {
  ++counter;
  std::memcpy(nonce.data() + 4, &counter, sizeof counter);
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(1024)->Arg(16 * 1024); }

void BM_AesGcmSeal_RawEvp(benchmark::State& state) {
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5a);
  Bytes out(plain.size() + kAesGcmTagSize);
  Bytes nonce(kAesGcmNonceSize, 0);
  std::uint64_t counter = 0;
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, cipher, kKey.data(), nullptr, nullptr);
  for (auto _ : state) {
    nextNonce(nonce, counter);
    int n = 0;
    bool ok = EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &n, kAad.data(), static_cast<int>(kAad.size())) == 1 &&
              EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size()) == 1;
    if (!ok) state.SkipWithError("EVP seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AesGcmSeal_RawEvp)->Apply(sizes);

// The per-frame path: one keyed object, output appended to a reused buffer.
void BM_AesGcmSeal_Wrapper(benchmark::State& state) {
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5a);
  Bytes out;
  out.reserve(plain.size() + kAesGcmTagSize);
  Bytes nonce(kAesGcmNonceSize, 0);
  std::uint64_t counter = 0;
  auto cipher = Aes256Gcm::create(kKey);
  for (auto _ : state) {
    nextNonce(nonce, counter);
    out.clear();
    if (!cipher->seal(nonce, plain, kAad, out)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AesGcmSeal_Wrapper)->Apply(sizes);

// The same object returning a new buffer per message.
void BM_AesGcmSeal_WrapperNewBuffer(benchmark::State& state) {
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5a);
  Bytes nonce(kAesGcmNonceSize, 0);
  std::uint64_t counter = 0;
  auto cipher = Aes256Gcm::create(kKey);
  for (auto _ : state) {
    nextNonce(nonce, counter);
    auto sealed = cipher->seal(nonce, plain, kAad);
    if (!sealed) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AesGcmSeal_WrapperNewBuffer)->Apply(sizes);

// One-off form: context and key schedule per message.
void BM_AesGcmSeal_WrapperOneShot(benchmark::State& state) {
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5a);
  Bytes nonce(kAesGcmNonceSize, 0);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    nextNonce(nonce, counter);
    auto sealed = aes256GcmSeal(kKey, nonce, plain, kAad);
    if (!sealed) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AesGcmSeal_WrapperOneShot)->Apply(sizes);

}  // namespace
}  // namespace velmora
