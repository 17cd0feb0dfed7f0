#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora::testing {

// A certificate with its private key, in the forms the test servers and the clients need.
struct TestIdentity {
  std::string certificatePEM;
  std::string chainPEM;  // the certificate followed by its issuer
  std::string privateKeyPEM;
  Bytes certificateDER;
};

// A certificate authority made at test time (P-256, SHA-256, valid from an hour ago for a day).
// Nothing is read from or written to disk unless asked.
class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& commonName = "Velmora Test Root");
  ~TestCertificateAuthority();
  TestCertificateAuthority(TestCertificateAuthority&&) noexcept;
  TestCertificateAuthority& operator=(TestCertificateAuthority&&) noexcept;

  const TestIdentity& identity() const;
  const Bytes& certificateDER() const { return identity().certificateDER; }
  const std::string& certificatePEM() const { return identity().certificatePEM; }

  // A server certificate for the DNS names and IP addresses given, issued by this authority.
  TestIdentity issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses = {}) const;

  // Writes the root certificate as PEM (for SSL_CERT_FILE).
  void writeCertificatePEM(const std::filesystem::path& path) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace velmora::testing
