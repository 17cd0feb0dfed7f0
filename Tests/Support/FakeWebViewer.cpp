/*
 * Plays the browser's side of a web session without a browser or a socket. connectRequest() and
 * mediaOffer() only build events, which the test delivers itself; reply() finds what the host sent
 * back through the gateway, and accept() checks the approval against the same key and binding text
 * the request was made from. One object therefore has to serve a whole exchange, since its key
 * pair is generated at construction.
 */
#include "Support/FakeWebViewer.hpp"

#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Wire/SessionE2E.hpp"
#include "KeloMacCore/Wire/WebE2ECipher.hpp"
#include "Support/TestGateway.hpp"

namespace velmora::testing {

std::string webPSK(std::string_view password) { return hexEncode(sha256(asBytes(password))); }

FakeWebViewer::FakeWebViewer(Options options)
    : options_(std::move(options)),
      key_(*P256PrivateKey::generate()),
      publicKey_(SessionE2E::hex(key_.publicKey().x963())) {}

FakeWebViewer::~FakeWebViewer() = default;

// The text both proofs and the shared root depend on, so host and viewer must build it byte for
// byte alike: six lines with no line feed at the end. For the default ids and host 5 it is
// web-bind-v1, req-1, viewer_1, 5, the public key in hex, then "frames" or "tls".
std::string FakeWebViewer::binding() const {
  return "web-bind-v1\n" + options_.requestID + "\n" + options_.viewerID + "\n" + std::to_string(options_.host) +
         "\n" + publicKey_ + "\n" + (options_.proof == Proof::sealed ? "frames" : "tls");
}

GatewayEvent FakeWebViewer::event(std::string name, JSONValue::Object extra) const {
  // Set after the caller's fields, so these four win over entries of the same name in `extra`.
  extra["srcUniqueId"] = options_.bridge;
  extra["destUniqueId"] = options_.host;
  extra["requestId"] = options_.requestID;
  extra["webViewerId"] = options_.viewerID;
  return GatewayEvent{std::move(name), JSONValue(std::move(extra))};
}

GatewayEvent FakeWebViewer::connectRequest() const {
  JSONValue::Object body{{"clientKind", "browser"}};
  switch (options_.proof) {
    case Proof::sealed:
    case Proof::unsealed:
      body["webE2e"] = JSONValue::Object{{"version", 1},
                                         {"publicKey", publicKey_},
                                         {"proof", SessionE2E::viewerProof(options_.psk, binding())},
                                         {"frames", options_.proof == Proof::sealed}};
      break;
    case Proof::passwordHash: body["passwordHash"] = options_.psk; break;
    case Proof::none: break;
  }
  // Independent of the proof: a request can demand a password while offering no proof.
  if (options_.demandPassword) body["authMode"] = "password";
  return event("web.viewer.connectRequest", std::move(body));
}

// The port is a JSONValue rather than an integer, so a test can also send one of the wrong type or
// range.
GatewayEvent FakeWebViewer::mediaOffer(const std::string& bridgeHost, JSONValue port) const {
  return event("web.rtc.offer",
               {{"mediaBridge", JSONValue::Object{{"protocol", "kelo-json-tls-v1"},
                                                  {"host", bridgeHost},
                                                  {"port", std::move(port)},
                                                  {"codec", "h264"}}}});
}

bool FakeWebViewer::accept(const JSONValue& approved) {
  const JSONValue* answer = approved.find("webE2e");
  if (!answer) return false;
  const std::string* hostPub = answer->findString("publicKey");
  const std::string* proof = answer->findString("proof");
  // The host has to echo the frames choice of the offer; an answer that switches between sealed
  // and plain frames is rejected before any key agreement.
  if (!hostPub || !proof || answer->findBool("frames") != (options_.proof == Proof::sealed)) return false;
  auto root = SessionE2E::agreeRoot(key_, *hostPub, options_.psk, binding(), *hostPub);
  // A matching proof shows that the host reached the same root, which takes the same password hash
  // and binding text on both sides.
  if (!root || SessionE2E::hostProof(asText(*root), binding(), *hostPub) != *proof) return false;
  code_ = SessionE2E::verificationCode(asText(*root));
  if (options_.proof == Proof::sealed) {
    // Unsealed sessions skip this step, so cipher() stays null for them although accept() returns
    // true.
    auto made = WebE2ECipher::create(asText(*root), false);
    if (!made) return false;
    cipher_ = std::move(*made);
  }
  return true;
}

std::optional<GatewayEvent> FakeWebViewer::reply(const TestGateway& gateway, const std::string& name,
                                                 const std::string& requestID, std::chrono::milliseconds wait) {
  std::optional<GatewayEvent> found;
  gateway.waitUntil(
      [&] {
        // Scans the whole record each time, so an event that came before the call is found as
        // well. The comma expression stores the match and returns true; on a timeout `found` stays
        // empty.
        for (const auto& event : gateway.received()) {
          const std::string* id = event.data.findString("requestId");
          if (event.event == name && id && *id == requestID) return (found = event), true;
        }
        return false;
      },
      wait);
  return found;
}

}  // namespace velmora::testing
