/*
 * Wipes memory through OpenSSL and hands out process-wide algorithm objects, each fetched on first
 * use and kept in a function-local static. A failed fetch ends the process, so callers never
 * receive null.
 */
#include "KeloMacCore/Platform/OpenSslSupport.hpp"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

#include "KeloMacCore/Platform/SecretBytes.hpp"

namespace velmora {

void secureZero(void* data, std::size_t size) {
  // A plain memset just before memory is freed may be optimised away; OPENSSL_cleanse is not.
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

namespace openssl {

void fatal(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

const EVP_MD* sha256() {
  // Initialisation of the static is thread-safe, and the object is never freed, so callers must
  // not free it.
  static EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) fatal("SHA-256 fetch");
    return fetched;
  }();
  return md;
}

EVP_MAC* hmac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (fetched == nullptr) fatal("HMAC fetch");
    return fetched;
  }();
  return mac;
}

const EVP_CIPHER* aes256Gcm() {
  static EVP_CIPHER* cipher = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (fetched == nullptr) fatal("AES-256-GCM fetch");
    return fetched;
  }();
  return cipher;
}

}  // namespace openssl
}  // namespace velmora
