/*
 * Answers a browser's offer in one pass: check the fields, build the binding text, match the proof
 * to a password, then make a fresh key pair and agree on the root. Cipher, host proof and
 * verification code all derive from that root, and the same binding text goes into the password
 * match, the root and the host's proof. The object is filled only after the password and root
 * steps succeed, so a caller gets a complete answer or an error.
 */
#include "KeloMacCore/Wire/WebE2E.hpp"

#include "KeloMacCore/Platform/P256.hpp"
#include "KeloMacCore/Wire/ProtocolLabels.hpp"
#include "KeloMacCore/Wire/SessionE2E.hpp"

namespace velmora {

bool WebE2E::identifier(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<WebE2E, SessionE2EError> WebE2E::create(const JSONValue::Object& fields, std::uint32_t host,
                                                      std::span<const std::string> passwords) {
  // Read in place: a copy would leave the proof in memory nobody wipes.
  const auto field = [&fields](std::string_view key) -> const JSONValue* {
    const auto found = fields.find(key);
    return found == fields.end() ? nullptr : &found->second;
  };
  const std::string* requestID = field("requestId") ? field("requestId")->asString() : nullptr;
  const std::string* viewerID = field("webViewerId") ? field("webViewerId")->asString() : nullptr;
  const JSONValue::Object* offer = field("webE2e") ? field("webE2e")->asObject() : nullptr;
  // An offer of exactly four members, together with the four lookups below, leaves no room for an
  // unknown key. The host code must have nine digits.
  if (!requestID || !identifier(*requestID, maxRequestID) || !viewerID || !identifier(*viewerID, maxViewerID) ||
      host < 100'000'000 || host > 999'999'999 || !offer || offer->size() != 4) {
    return std::unexpected(SessionE2EError::binding);
  }
  const JSONValue& e2e = *field("webE2e");
  const auto frames = e2e.findBool("frames");
  const std::string* publicKey = e2e.findString("publicKey");
  const std::string* proof = e2e.findString("proof");
  // An absent version also differs from 1, so it is refused like a wrong one.
  if (e2e.findInteger("version") != 1 || !frames || !publicKey || !proof) {
    return std::unexpected(SessionE2EError::binding);
  }
  if (!SessionE2E::unhex(*publicKey, SessionE2E::publicKeySize)) return std::unexpected(SessionE2EError::encoding);

  std::string binding(ProtocolLabels::webBindingVersion);
  // Order and separators are part of what the proofs cover. For request r1, viewer v1 and host
  // 123456789, the lines after the version label are r1, v1, 123456789, the key text and "frames"
  // or "tls". The identifiers cannot contain a line feed, so neither can spill into the next line.
  for (const std::string& line : {*requestID, *viewerID, std::to_string(host), *publicKey,
                                  std::string(*frames ? "frames" : "tls")}) {
    binding += '\n';
    binding += line;
  }
  // Matching comes before key generation, so a refused proof creates no key pair.
  auto password = SessionE2E::matchPassword(*proof, binding, passwords);
  if (!password) return std::unexpected(password.error());

  auto pair = P256PrivateKey::generate();
  if (!pair) return std::unexpected(toSessionE2EError(pair.error()));
  const std::string hostPub = SessionE2E::hex(pair->publicKey().x963());
  auto root = SessionE2E::agreeRoot(*pair, *publicKey, *password, binding, hostPub);
  if (!root) return std::unexpected(root.error());

  WebE2E result;
  if (*frames) {
    auto cipher = WebE2ECipher::create(asText(*root), true);
    if (!cipher) return std::unexpected(cipher.error());
    result.cipher_ = std::move(*cipher);
  }
  result.answer_ = JSONValue::Object{{"version", 1},
                                     {"publicKey", hostPub},
                                     {"proof", SessionE2E::hostProof(asText(*root), binding, hostPub)},
                                     {"frames", *frames}};
  result.verificationCode_ = SessionE2E::verificationCode(asText(*root));
  // This is a view into the matched string, so the copy into SecretBytes must be finished before
  // the string is wiped.
  const ByteView matched = asBytes(*password);
  result.password_ = SecretBytes(matched.begin(), matched.end());
  secureZero(password->data(), password->size());
  return result;
}

std::string WebE2E::description() const {
  return std::string("WebE2E(encryptedFrames: ") + (cipher_ ? "true" : "false") + ")";
}

}  // namespace velmora
