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

// Seals state.range(0) bytes per iteration under a fresh nonce, as the frame counters give.
template <typename Seal>
void sealLoop(benchmark::State& state, Seal seal) {
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5a);
  Bytes nonce(kAesGcmNonceSize, 0);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    std::memcpy(nonce.data() + 4, &counter, sizeof counter);
    if (!seal(ByteView(nonce), ByteView(plain))) {
      state.SkipWithError("seal failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(1024)->Arg(16 * 1024); }

void BM_AesGcmSeal_RawEvp(benchmark::State& state) {
  Bytes out(static_cast<std::size_t>(state.range(0)) + kAesGcmTagSize);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, cipher, kKey.data(), nullptr, nullptr);
  sealLoop(state, [&](ByteView nonce, ByteView plain) {
    int n = 0;
    std::uint8_t* tag = out.data() + plain.size();
    bool ok = EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &n, kAad.data(), static_cast<int>(kAad.size())) == 1 &&
              EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, tag, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
    benchmark::DoNotOptimize(out.data());
    return ok;
  });
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_AesGcmSeal_RawEvp)->Apply(sizes);

// The per-frame path: one keyed object, output appended to a reused buffer.
void BM_AesGcmSeal_Wrapper(benchmark::State& state) {
  auto cipher = Aes256Gcm::create(kKey);
  Bytes out;
  out.reserve(static_cast<std::size_t>(state.range(0)) + kAesGcmTagSize);
  sealLoop(state, [&](ByteView nonce, ByteView plain) {
    out.clear();
    bool ok = cipher->seal(nonce, plain, kAad, out).has_value();
    benchmark::DoNotOptimize(out.data());
    return ok;
  });
}
BENCHMARK(BM_AesGcmSeal_Wrapper)->Apply(sizes);

// The same object returning a new buffer per message.
void BM_AesGcmSeal_WrapperNewBuffer(benchmark::State& state) {
  auto cipher = Aes256Gcm::create(kKey);
  sealLoop(state, [&](ByteView nonce, ByteView plain) {
    auto sealed = cipher->seal(nonce, plain, kAad);
    benchmark::DoNotOptimize(sealed);
    return sealed.has_value();
  });
}
BENCHMARK(BM_AesGcmSeal_WrapperNewBuffer)->Apply(sizes);

// One-off form: a context and a key schedule per message.
void BM_AesGcmSeal_WrapperOneShot(benchmark::State& state) {
  sealLoop(state, [&](ByteView nonce, ByteView plain) {
    auto sealed = aes256GcmSeal(kKey, nonce, plain, kAad);
    benchmark::DoNotOptimize(sealed);
    return sealed.has_value();
  });
}
BENCHMARK(BM_AesGcmSeal_WrapperOneShot)->Apply(sizes);

}  // namespace
}  // namespace velmora
