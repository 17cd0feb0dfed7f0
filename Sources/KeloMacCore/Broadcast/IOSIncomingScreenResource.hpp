#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Broadcast/IOSBroadcastCaptureOwner.hpp"
#include "KeloMacCore/Host/KeloHostMediaTransport.hpp"
#include "KeloMacCore/Host/KeloIncomingResource.hpp"
#include "KeloMacCore/Media/AppleHostVideoPipeline.hpp"

namespace velmora {

class AppleHostDisplayCatalog;
class KeloIncomingAuthorization;
class UnifiedRelayHostAdmission;
struct ManagedRelayHostSession;

// How a broadcast resource reaches the network; the defaults are the real host transport and the
// uptime clock.
struct IOSIncomingScreenResourceOptions {
  // What the transport factory is given besides the callbacks.
  struct TransportSetup {
    std::shared_ptr<KeloIncomingAuthorization> permit;
    // The room the transport joins; it claims the admission before anything is sent.
    std::shared_ptr<UnifiedRelayHostAdmission> admission;
    std::string relayNode;  // the node's host name
    std::string address;
    const AppleHostDisplayCatalog* displays = nullptr;  // one display of the broadcast's size
    std::chrono::duration<double> lease{30};
    std::chrono::duration<double> handshake{5};
  };
  using TransportFactory = std::function<std::expected<std::shared_ptr<KeloHostMediaTransport>, KeloIncomingFailure>(
      const TransportSetup& setup, KeloHostMediaTransportCallbacks callbacks)>;

  TransportFactory makeTransport;
  std::optional<AppleHostVideoEncoderHooks> encoder;
  // Nanoseconds for the frame cadence; tests drive it.
  std::function<std::uint64_t()> uptime;
};

// The phone's host resource for one approved managed relay session: the broadcast's frames, paced
// to the viewer's requested rate (30, 45 or 60 per second), encoded and sent over the host
// transport. View only: no input, no folder, no clipboard. Reports activity and its end through
// the two handlers; every end revokes the session's authorization.
class IOSIncomingScreenResource final : public KeloIncomingResource,
                                        public std::enable_shared_from_this<IOSIncomingScreenResource> {
 public:
  using Options = IOSIncomingScreenResourceOptions;
  using Result = std::expected<std::shared_ptr<IOSIncomingScreenResource>, KeloIncomingFailure>;
  using Geometry = IOSBroadcastCaptureOwner::Geometry;

  static constexpr std::string_view queueLabel = "velmora.ios.broadcast.resource";
  static constexpr std::uint8_t defaultFrameRate = 30;

  // Refusals found at once complete synchronously (`permission_denied`, or `busy` when the source
  // cannot be bound); otherwise the completion runs once the relay start reported.
  static void prepareManaged(const ManagedRelayHostSession& session, const std::shared_ptr<IOSBroadcastCaptureOwner>& source,
                             std::function<void(Result)> completion, Options options = {});

  ~IOSIncomingScreenResource() override;
  IOSIncomingScreenResource(const IOSIncomingScreenResource&) = delete;
  IOSIncomingScreenResource& operator=(const IOSIncomingScreenResource&) = delete;

  // Setting a handler replays the stored activity, or an end that came while none was set, once.
  void setOnActivity(ActivityHandler handler) override;
  void setOnEnd(EndHandler handler) override;
  // Ends silently.
  void stop() override;

  struct State;

 private:
  friend class IOSBroadcastCaptureOwner;
  explicit IOSIncomingScreenResource(std::unique_ptr<State> state);
  // The capture owner's hand-off of an accepted frame.
  bool receive(const IOSBroadcastSampleBuffer& sample);
  void finish(std::optional<KeloIncomingFailure> failure);

  std::unique_ptr<State> state_;
};

}  // namespace velmora
