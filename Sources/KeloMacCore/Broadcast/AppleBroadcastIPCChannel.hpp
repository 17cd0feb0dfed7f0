#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Broadcast/AppleBroadcastIPCError.hpp"
#include "KeloMacCore/Broadcast/AppleBroadcastIPCKey.hpp"
#include "KeloMacCore/Broadcast/BroadcastIPCDescriptor.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

class AppleBroadcastMessageAuthorization;

// One authenticated, framed, two-way connection between the application (role app) and its
// broadcast process (role broadcast) over a Unix-domain stream socket in their shared private
// directory. Either side may connect or accept; app always speaks first. Every operation blocks
// the caller's thread until a deadline of now + timeout, waking at least every 100 ms to ask the
// owner's permission predicate; the first "no" stops the channel. Any failure of the handshake, a
// send or a receive stops the channel for good. One send and one receive may run at once on two
// threads; stop() and current() may be called from any thread.
//
// Wire: app sends hello (tag, owner, run, nonce: 72 bytes), broadcast answers its nonce and a
// tag over the transcript (64), app confirms with its tag (32). Each frame is
//   length L (u32 BE) = 8 + n + 32 | sequence (u64 BE, from 1) | message (n <= 16384) | HMAC tag
// where the tag covers SHA-256(transcript), the sequence and the message under the sender's label.
class AppleBroadcastIPCChannel {
 public:
  enum class Role : std::uint8_t { app = 1, broadcast = 2 };
  using Permission = std::function<bool()>;

  static constexpr std::size_t maximumMessageBytes = 16384;
  static constexpr std::size_t helloBytes = 72;
  static constexpr std::size_t responseBytes = 64;
  static constexpr std::size_t confirmationBytes = 32;
  static constexpr std::size_t tagBytes = 32;
  static constexpr std::uint32_t minimumFrameLength = 8 + tagBytes;
  static constexpr std::uint32_t maximumFrameLength = 8 + maximumMessageBytes + tagBytes;

  static constexpr std::string_view protocolTag{"VBCAST1\0", 8};
  static constexpr std::string_view tagPrefix = "velmora-broadcast-ipc-tags/";
  static constexpr std::string_view responderLabel = "responder";
  static constexpr std::string_view initiatorLabel = "ini";
  static constexpr std::string_view messageLabelWord = "framemsg";

  // Connects to `endpoint` in `directory` (an absolute path). The peer must run as this user.
  // Returns a connected channel whose handshake has not run yet.
  static AppleBroadcastIPCResult<std::shared_ptr<AppleBroadcastIPCChannel>> connect(
      const std::string& directory, std::string_view endpoint, Role role, const UUID& owner, const UUID& run,
      const AppleBroadcastIPCKey& key, double timeoutSeconds, Permission allowed);

  // Takes over a connected socket; on failure it is shut down and closed before the error.
  static AppleBroadcastIPCResult<std::shared_ptr<AppleBroadcastIPCChannel>> takingConnectedDescriptor(
      int fd, Role role, const UUID& owner, const UUID& run, const AppleBroadcastIPCKey& key, double timeoutSeconds,
      Permission allowed);

  ~AppleBroadcastIPCChannel();
  AppleBroadcastIPCChannel(const AppleBroadcastIPCChannel&) = delete;
  AppleBroadcastIPCChannel& operator=(const AppleBroadcastIPCChannel&) = delete;

  // Runs the handshake; once per channel (a second attempt is authentication).
  AppleBroadcastIPCResult<void> authenticate();
  bool isAuthenticated();

  AppleBroadcastIPCResult<void> send(ByteView message);
  // Sends only while `authorization` holds: it is claimed before the first byte, every piece is
  // written inside its commit, and it is spent afterwards whatever the outcome.
  AppleBroadcastIPCResult<void> send(ByteView message,
                                     const std::shared_ptr<AppleBroadcastMessageAuthorization>& authorization);
  // The next message, possibly empty.
  AppleBroadcastIPCResult<Bytes> receive();

  // Open, not stopped, and the predicate still says yes (a "no" stops the channel).
  bool current();
  void stop();

  Role role() const { return role_; }

  // The message label of `role`: "framemsg" and the role's decimal value.
  static std::string messageLabel(Role role);
  // HMAC-SHA256(key, tagPrefix | label | 0 | body).
  static std::array<std::uint8_t, tagBytes> tag(const AppleBroadcastIPCKey& key, std::string_view label,
                                                ByteView body);

 private:
  struct Private {};

 public:
  AppleBroadcastIPCChannel(Private, int fd, Role role, const UUID& owner, const UUID& run,
                           const AppleBroadcastIPCKey& key, double timeoutSeconds, Permission allowed);

 private:
  static AppleBroadcastIPCResult<std::shared_ptr<AppleBroadcastIPCChannel>> make(int fd, Role role, const UUID& owner,
                                                                                   const UUID& run,
                                                                                   const AppleBroadcastIPCKey& key,
                                                                                   double timeoutSeconds,
                                                                                   Permission allowed);
  AppleBroadcastIPCResult<void> handshake();
  AppleBroadcastIPCResult<void> sendFrame(ByteView message,
                                          const std::shared_ptr<AppleBroadcastMessageAuthorization>& authorization);
  AppleBroadcastIPCResult<Bytes> receiveFrame();
  AppleBroadcastIPCResult<void> writeAll(int fd, ByteView bytes, std::uint64_t deadline,
                                         const std::shared_ptr<AppleBroadcastMessageAuthorization>& authorization);
  std::optional<std::array<std::uint8_t, 32>> sessionContext();
  Bytes header() const;

  friend class AppleBroadcastIPCListener;

  BroadcastIPCDescriptor descriptor_;
  const AppleBroadcastIPCKey key_;
  const Role role_;
  const UUID owner_;
  const UUID run_;
  const Permission allowed_;
  const double timeout_;
  std::mutex authentication_;
  std::mutex sendLock_;
  std::mutex receiveLock_;
  std::mutex state_;
  std::optional<std::array<std::uint8_t, 32>> context_;
  bool attempted_ = false;
  std::uint64_t sendSequence_ = 0;
  std::uint64_t receiveSequence_ = 0;
};

}  // namespace velmora
