#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Media/PSCViewerFraming.hpp"
#include "KeloMacCore/Media/PSCViewerTransportState.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"
#include "KeloMacCore/Wire/PSCE2EHandshake.hpp"
#include "KeloMacCore/Wire/PSCTCPMessage.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"

namespace velmora {

class OutboundQueueBudget;
class PSCViewerLink;

// The start of the conversation on an established stream, up to the host's welcome: socket
// authentication when the host challenges, the end-to-end handshake when the session has a root,
// then the hello. One object per attempt; used on the transport's queue.
class PSCViewerHandshake : public std::enable_shared_from_this<PSCViewerHandshake> {
 public:
  struct Credentials {
    std::shared_ptr<PSCViewerAuthentication> authentication;  // none: the host does not challenge
    std::optional<SecretBytes> e2eRoot;                        // none: plain frames
    Bytes hello;                                               // the hello's body
  };

  // What the framed session starts from.
  struct Welcomed {
    PSCTCPWire::Welcome welcome;
    PSCViewerFraming framing;              // with whatever it holds of the frames behind the welcome
    std::vector<PSCTCPMessage> following;  // frames cut behind the welcome, not yet reassembled
  };

  struct Callbacks {
    // authenticating (once for each handshake the attempt runs), then awaitingWelcome.
    std::function<void(PSCViewerTransportState::Kind)> onProgress;
    std::function<void(Welcomed)> onWelcomed;
    // The reason the attempt ends with; may come after the welcome, from the hello's write.
    std::function<void(const std::string& reason)> onFailed;
    // Whether the attempt may still run; none: always.
    std::function<bool()> inScope;
  };

  // The hello takes its frame slot in `wire`, as every frame does.
  static std::shared_ptr<PSCViewerHandshake> make(Credentials credentials, Callbacks callbacks,
                                                  std::shared_ptr<OutboundQueueBudget> wire);

  // Reads the link from now on; `remainder` is what arrived before (behind a relay's pairing).
  void begin(std::shared_ptr<PSCViewerLink> link, Bytes remainder);
  // Nothing is reported after this. The link stays open: its owner closes it.
  void cancel();

 private:
  struct Key {};

 public:
  PSCViewerHandshake(Key, Credentials credentials, Callbacks callbacks, std::shared_ptr<OutboundQueueBudget> wire);

 private:
  using Outcome = std::expected<void, std::string>;

  bool inScope() const { return !callbacks_.inScope || callbacks_.inScope(); }
  bool running() const { return !ended_ && inScope(); }
  void progress(PSCViewerTransportState::Kind kind);
  void received(ByteView bytes);
  void ended(const std::string& reason);
  Outcome consume(ByteView bytes);
  Outcome welcome(PSCTCPMessage message, std::vector<PSCTCPMessage> following);
  void beginEncryption();
  void beginHello();
  void writePrelude(Bytes bytes);
  void fail(const std::string& reason);
  void release();

  Callbacks callbacks_;
  const std::shared_ptr<OutboundQueueBudget> wire_;
  std::shared_ptr<PSCViewerLink> link_;
  std::optional<PSCViewerAuthHandshake> authenticator_;
  std::optional<SecretBytes> root_;
  std::optional<PSCE2EHandshake> e2e_;
  std::optional<PSCViewerFraming> framing_;  // from the hello until the welcome
  Bytes hello_;
  bool helloStarted_ = false;
  bool welcomed_ = false;
  bool ended_ = false;
};

}  // namespace velmora
