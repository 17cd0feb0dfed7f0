/*
 * Makes a certificate authority and server certificates in memory with OpenSSL. A certificate gets
 * its fields first, its extensions next and its signature last, and is then exported as PEM and
 * DER. The authority keeps its key and certificate in its state, because an issued certificate
 * takes its issuer name, authority key identifier and signature from them. Steps that go through
 * check throw a runtime_error when they fail.
 */
#include "Support/TestCertificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace velmora::testing {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

Key newKey() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key");
  return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context names both certificates because some values are computed from them: "hash" reads
  // the subject's public key, and "keyid:always" reads the issuer's key identifier.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores a copy, so this one still has to be freed here.
  X509_EXTENSION_free(extension);
}

// Returns an unsigned certificate; the caller may add more extensions and must sign it afterwards.
// A null issuer means a self-issued root, which also gets the CA extensions here.
Certificate makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer) {
  Certificate certificate(X509_new(), X509_free);
  check(certificate != nullptr, "certificate");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(certificate.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // With the top bit clear the serial fits 16 bytes in DER; a first byte of 0xff becomes 0x7f and
  // needs no extra zero byte in front.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  // Starting an hour back tolerates a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : certificate.get();
  if (!issuer) {
    addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // The identifier is a hash of the public key, so the key must be set before this. On the root it
  // is also what issued certificates refer to as their authority key identifier.
  addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
  return certificate;
}

// The signature covers the fields and extensions, so a change made after it would invalidate the
// certificate.
void sign(X509* certificate, EVP_PKEY* key) { check(X509_sign(certificate, key, EVP_sha256()) > 0, "sign"); }

std::string pemOf(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // The memory BIO's data has no terminating null, so the length has to be passed; the text is
  // copied before the BIO frees it.
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

Bytes derOf(X509* certificate) {
  int size = i2d_X509(certificate, nullptr);
  check(size > 0, "der");
  Bytes der(static_cast<std::size_t>(size));
  // i2d_X509 moves the pointer it is given past the bytes it writes, so it gets a separate cursor.
  // The first call, with a null output, just measures the size.
  unsigned char* cursor = der.data();
  i2d_X509(certificate, &cursor);
  return der;
}

}  // namespace

struct TestCertificateAuthority::State {
  Key key{nullptr, EVP_PKEY_free};
  Certificate certificate{nullptr, X509_free};
  TestIdentity identity;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName) : state_(std::make_unique<State>()) {
  state_->key = newKey();
  state_->certificate = makeCertificate(state_->key.get(), commonName, nullptr);
  sign(state_->certificate.get(), state_->key.get());
  state_->identity.certificatePEM = pemOf(state_->certificate.get());
  // A root is its own issuer, so its chain is the single certificate.
  state_->identity.chainPEM = state_->identity.certificatePEM;
  state_->identity.privateKeyPEM = pemOf(state_->key.get());
  state_->identity.certificateDER = derOf(state_->certificate.get());
}

// Defaulted here and not in the header, because unique_ptr can destroy a State only where that
// type is complete.
TestCertificateAuthority::~TestCertificateAuthority() = default;
TestCertificateAuthority::TestCertificateAuthority(TestCertificateAuthority&&) noexcept = default;
TestCertificateAuthority& TestCertificateAuthority::operator=(TestCertificateAuthority&&) noexcept = default;

const TestIdentity& TestCertificateAuthority::identity() const { return state_->identity; }

TestIdentity TestCertificateAuthority::issue(const std::vector<std::string>& dnsNames,
                                             const std::vector<std::string>& ipAddresses) const {
  auto key = newKey();
  // The first DNS name wins, then the first IP address; with neither the name is "server" and no
  // alternative names are added below.
  std::string commonName = dnsNames.empty() ? (ipAddresses.empty() ? "server" : ipAddresses.front()) : dnsNames.front();
  auto certificate = makeCertificate(key.get(), commonName, state_->certificate.get());
  addExtension(certificate.get(), state_->certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(certificate.get(), state_->certificate.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(certificate.get(), state_->certificate.get(), NID_ext_key_usage, "serverAuth");
  addExtension(certificate.get(), state_->certificate.get(), NID_authority_key_identifier, "keyid:always");
  std::string names;
  for (const auto& dns : dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ipAddresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  if (!names.empty()) addExtension(certificate.get(), state_->certificate.get(), NID_subject_alt_name, names);
  sign(certificate.get(), state_->key.get());

  TestIdentity identity;
  identity.certificatePEM = pemOf(certificate.get());
  // TLS servers send their own certificate first, so the issuer comes second.
  identity.chainPEM = identity.certificatePEM + state_->identity.certificatePEM;
  identity.privateKeyPEM = pemOf(key.get());
  identity.certificateDER = derOf(certificate.get());
  return identity;
}

void TestCertificateAuthority::writeCertificatePEM(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << state_->identity.certificatePEM;
  // Also catches a path that could not be opened, since the stream is then already in a failed
  // state.
  check(out.good(), "write");
}

}  // namespace velmora::testing
