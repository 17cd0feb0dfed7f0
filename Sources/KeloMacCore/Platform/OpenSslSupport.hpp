#pragma once

// Internal to the crypto wrappers: include from .cpp files only, never from a public header.

#include <openssl/evp.h>

#include <memory>

namespace velmora::openssl {

// OpenSSL failed where it cannot fail for valid input (allocation, missing provider).
[[noreturn]] void fatal(const char* what);

// Fetched once per process: an implicit fetch on every call costs a provider lookup.
const EVP_MD* sha256();
EVP_MAC* hmac();
const EVP_CIPHER* aes256Gcm();

struct Free {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

template <typename T>
using Ptr = std::unique_ptr<T, Free>;

}  // namespace velmora::openssl
