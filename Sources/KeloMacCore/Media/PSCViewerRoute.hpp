#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "KeloMacCore/Media/PSCViewerTransportLimits.hpp"
#include "KeloMacCore/Media/PSCViewerTransportState.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Routes/RelayConnection.hpp"

namespace velmora {

class AppleTCPStream;
class PSCViewerLink;
enum class NetworkConnectionState;

// Opens one media attempt's byte stream: dials the host (route D), or dials a relay, joins its
// room and waits to be paired with the host (route R), or adopts the stream a punch race won
// (route DP). One object per attempt; used on the transport's queue, and reports there.
class PSCViewerRoute : public std::enable_shared_from_this<PSCViewerRoute> {
 public:
  struct Established {
    std::shared_ptr<PSCViewerLink> link;
    Bytes remainder;  // what followed the relay's pairing: the host's first bytes
  };

  struct Callbacks {
    std::function<void(PSCViewerTransportState::Kind)> onProgress;  // connecting; pairingRelay on a relay
    std::function<void(Established)> onEstablished;
    // The reason the attempt ends with. A quellan relay's confirmation line may go out after the
    // stream was handed over, so this may still come after onEstablished.
    std::function<void(const std::string& reason)> onFailed;
    // Whether the attempt may still run; none: always.
    std::function<bool()> inScope;
  };

  struct Dial {
    std::string host;
    std::uint16_t port = 0;
    std::optional<RelayConnection> relay;  // route R
    // What the relay's registration names.
    std::uint32_t client = 0;
    std::uint32_t attempt = 0;
    std::optional<std::uint32_t> peer;
  };

  // Takes the quellan confirmation delay and the relays' TLS from `timing`.
  static std::shared_ptr<PSCViewerRoute> make(DispatchQueue queue, Callbacks callbacks,
                                              PSCViewerTransportTiming timing = {});

  // Waits while the host cannot be reached: the attempt's deadline ends that.
  void dial(Dial dial);
  // Takes a stream that is ready.
  void adopt(std::shared_ptr<AppleTCPStream> stream);
  // Nothing is reported after this; a stream not yet handed over is closed.
  void cancel();

 private:
  struct Key {};

 public:
  PSCViewerRoute(Key, DispatchQueue queue, Callbacks callbacks, PSCViewerTransportTiming timing);

 private:
  bool inScope() const { return !callbacks_.inScope || callbacks_.inScope(); }
  void progress(PSCViewerTransportState::Kind kind);
  void connectionState(NetworkConnectionState state, std::error_code error);
  void ready();
  void received(ByteView bytes);
  void ended(const std::string& reason);
  void sendConfirmation();
  void writePrelude(Bytes bytes, std::function<void()> then);
  void establish(Bytes remainder);
  void fail(const std::string& reason);
  void release();

  const DispatchQueue queue_;
  Callbacks callbacks_;
  const PSCViewerTransportTiming timing_;
  std::shared_ptr<AppleTCPStream> stream_;
  std::shared_ptr<PSCViewerLink> link_;  // once the stream is ready
  std::optional<RelayConnection> relay_;
  std::optional<RelayPairingDecoder> pairing_;
  std::uint32_t client_ = 0;
  std::uint32_t attempt_ = 0;
  std::optional<std::uint32_t> peer_;
  bool established_ = false;
  bool ended_ = false;
};

}  // namespace velmora
