#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Platform/P256.hpp"

namespace velmora {
class WebE2ECipher;
}

namespace velmora::testing {

class TestGateway;

// A viewer in a web browser as the host hears of it: the "web." events the gateway forwards for
// it (addressed from the gateway's bridge code), with an end-to-end offer asking for sealed or
// plain frames, a bare password hash, or no proof at all. After the approval it checks the host's
// answer and holds the cipher and the verification code the browser would.
class FakeWebViewer {
 public:
  enum class Proof {
    sealed,        // "webE2e" offer, frames sealed
    unsealed,      // "webE2e" offer, frames left to TLS
    passwordHash,  // the password's hash itself, no offer
    none,          // neither
  };

  struct Options {
    std::uint32_t bridge = 700'800'900;
    std::uint32_t host = 0;
    std::string requestID = "req-1";
    std::string viewerID = "viewer_1";
    std::string psk{};  // the password's 64 hex characters; empty: no password
    Proof proof = Proof::sealed;
    bool demandPassword = false;  // "authMode": "password"
  };

  explicit FakeWebViewer(Options options);
  ~FakeWebViewer();

  const Options& options() const { return options_; }

  // The addressing every "web." event carries, plus `extra`.
  GatewayEvent event(std::string name, JSONValue::Object extra = {}) const;
  GatewayEvent connectRequest() const;
  // The browser's media offer naming the bridge at this host (and port, as JSON).
  GatewayEvent mediaOffer(const std::string& bridgeHost, JSONValue port = JSONValue(17992)) const;

  // Checks the host's end-to-end answer in a "web.session.approved" body; afterwards cipher()
  // (for sealed frames) and verificationCode() are the browser's.
  bool accept(const JSONValue& approved);
  std::shared_ptr<WebE2ECipher> cipher() const { return cipher_; }
  const std::string& verificationCode() const { return code_; }

  // The first event of this name the host sent this viewer through `gateway`, within the wait.
  static std::optional<GatewayEvent> reply(const TestGateway& gateway, const std::string& name,
                                           const std::string& requestID,
                                           std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  std::string binding() const;

  Options options_;
  P256PrivateKey key_;
  std::string publicKey_;
  std::shared_ptr<WebE2ECipher> cipher_;
  std::string code_;
};

// The 64 hex characters of a password's SHA-256: what a browser offers.
std::string webPSK(std::string_view password);

}  // namespace velmora::testing
