#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"
#include "KeloMacCore/Wire/SessionE2EError.hpp"
#include "KeloMacCore/Wire/WebE2ECipher.hpp"

namespace velmora {

// The host's answer to a web viewer's "webE2e" offer: verifies the proof against the host's
// passwords, agrees on the root and, when the browser asked for sealed frames, makes the cipher.
class WebE2E {
 public:
  static constexpr std::size_t maxRequestID = 200;
  static constexpr std::size_t maxViewerID = 100;

  // `binding` for any field error, `encoding` for a malformed key or proof, `authFailed` when a
  // proof matches no password, `publicKey` for a key that is not a valid point.
  static std::expected<WebE2E, SessionE2EError> create(const JSONValue::Object& fields, std::uint32_t host,
                                                       std::span<const std::string> passwords);

  // 1 ... max bytes, each an ASCII letter, digit, "_" or "-".
  static bool identifier(std::string_view text, std::size_t max);

  // {"version", "publicKey", "proof", "frames"} for the approval reply.
  const JSONValue& answer() const { return answer_; }
  // The PSK text that matched, empty when the viewer offered no proof.
  std::string_view password() const { return asText(password_); }
  // Present exactly when the offer asked for sealed frames.
  const std::shared_ptr<WebE2ECipher>& cipher() const { return cipher_; }
  // The six digits both users compare, from the agreed root.
  const std::string& verificationCode() const { return verificationCode_; }
  // Shows only whether frames are sealed.
  std::string description() const;

 private:
  WebE2E() = default;
  JSONValue answer_;
  SecretBytes password_;
  std::string verificationCode_;
  std::shared_ptr<WebE2ECipher> cipher_;
};

}  // namespace velmora
