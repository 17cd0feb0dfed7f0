#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"
#include "KeloMacCore/Wire/SessionE2EError.hpp"

namespace velmora {

// Per-session end-to-end state of both roles of this device: the viewer's offers and finished
// answers, the host's verified answers. One process-wide instance (`shared()`) is used by the
// gateway client, the engine, the host admission, the transports and the UI; every operation runs
// under one lock. Expiry follows the monotonic clock.
//
// Host side in two steps: `verify` checks the viewer's proof and prepares the answer without
// touching the store; the admission calls `commit` only once it admits, retransmits or upgrades the
// request, so a refused request can never replace a live session's keys.
class SessionE2EStore {
 public:
  struct Limits {
    std::chrono::seconds lifetime{120};  // a new entry's life
    std::size_t capacity = 128;          // entries of both roles together
    // Entries of one role: incoming offers cannot crowd out this device's own outgoing sessions.
    std::size_t perRoleCapacity = 64;
  };

  // What the media layers ask for once they have read the root.
  static constexpr std::chrono::seconds mediaRetention{86'400};

  // A viewer's request verified by the host, with the host's answer prepared; not yet stored.
  // Holds key material: never log it.
  class HostAcceptance {
   public:
    std::uint32_t sessionID() const { return sid_; }
    std::uint32_t viewer() const { return viewer_; }
    // The PSK text that matched the viewer's proof, empty when the viewer offered none.
    std::string password() const { return std::string(asText(password_)); }
    // The code the host's user compares, available before the entry is committed.
    std::string verificationCode() const;

   private:
    friend class SessionE2EStore;
    HostAcceptance() = default;
    std::uint32_t sid_ = 0;
    std::uint32_t viewer_ = 0;
    std::string binding_;
    SecretBytes password_;
    std::string pub_;
    SecretBytes root_;  // hex text
    std::string proof_;
  };

  SessionE2EStore();
  // The clock must outlive the store.
  explicit SessionE2EStore(Limits limits, const Clock& clock = SystemClock::shared());
  ~SessionE2EStore();
  SessionE2EStore(const SessionE2EStore&) = delete;
  SessionE2EStore& operator=(const SessionE2EStore&) = delete;

  static SessionE2EStore& shared();

  // Viewer: adds the "e2e" offer to an outgoing "session.init" (other kinds pass unchanged), blanks
  // "pskHex" and removes "passwordHash". The same message passing again is left alone. On failure
  // the fields are unchanged.
  std::expected<void, SessionE2EError> offer(JSONValue::Object& fields, std::uint32_t selfCode);

  // Host, first step: checks the request's "e2e" offer against the passwords (in order of
  // preference) and prepares the answer. Stores nothing.
  std::expected<HostAcceptance, SessionE2EError> verify(const JSONValue::Object& fields, std::uint32_t selfCode,
                                                        std::span<const std::string> passwords) const;
  // Host, second step: stores the prepared answer and returns the matched password. An entry of the
  // same session with the same binding and password stays as it is (a repeated request gets the
  // same answer); any other entry of the session is replaced. When the host's entries are all
  // taken, an answer to a verified password takes the place of the oldest entry without one that
  // no media has read yet: requests anyone can send never keep the right password out.
  std::expected<std::string, SessionE2EError> commit(HostAcceptance acceptance);
  // Both steps at once, for callers that store unconditionally.
  std::expected<std::string, SessionE2EError> accept(const JSONValue::Object& fields, std::uint32_t selfCode,
                                                     std::span<const std::string> passwords);

  // Host: puts the stored answer into an outgoing "session.init.ack" or "session.crypto.ready"
  // (other kinds pass unchanged). On failure the fields are unchanged.
  std::expected<void, SessionE2EError> ack(JSONValue::Object& fields);

  // Viewer: checks the host's answer and derives the root.
  std::expected<void, SessionE2EError> finish(const JSONValue::Object& fields);

  // The root's hex text of a live entry, or nothing (empty).
  SecretBytes secret(std::uint32_t sid, bool host);
  // Extends a live entry that has a root; otherwise does nothing.
  void retain(std::uint32_t sid, bool host, std::chrono::seconds duration);
  void forget(std::uint32_t sid, bool host);
  // Host: gives back the entry of a request that can no longer lead to media, when it still answers
  // that viewer.
  void forgetHost(std::uint32_t sid, std::uint32_t viewer);
  // Six digits, or the empty string when the entry has no root.
  std::string verificationCode(std::uint32_t sid, bool host);

  // A number field of a relayed message: an integer, an integral number or a decimal string
  // (optional "+") from 1 to 4,294,967,295; anything else is absent.
  static std::optional<std::uint32_t> uint32(const JSONValue::Object& fields, std::string_view key);
  // The text both roles bind their proofs and root to.
  static std::expected<std::string, SessionE2EError> binding(const JSONValue::Object& fields, std::uint32_t viewer,
                                                             std::uint32_t host, std::string_view viewerPub);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
