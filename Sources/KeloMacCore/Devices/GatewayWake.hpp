#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Ports/GatewayWakeError.hpp"
#include "KeloMacCore/Ports/KeloEngineSeams.hpp"

namespace velmora {

// The "wakeOnLan" message and the classification of its reply. Pure functions, any thread.
struct GatewayWakeRules {
  static constexpr std::string_view eventName = "wakeOnLan";
  static constexpr std::string_view requestIDPrefix = "apple-wol-";

  // "id" and "targetUniqueId" = target, "srcUniqueId" = ownCode, "requestId" = requestID.
  static GatewayEvent request(std::string_view target, std::string_view ownCode, std::string_view requestID);
  // None when the event is not the reply to the request with this target and wire id.
  static std::optional<GatewayWakeResult> reply(const GatewayEvent& event, std::string_view target,
                                                std::string_view requestID);
};

// The wake-on-LAN requests of one engine: one at a time, spaced and counted per gateway
// connection, each bounded by a reply deadline. Lives on the engine's queue; request() may be
// called from any thread. A result only says how many proxies the gateway handed the request to;
// nothing is ever sent again automatically.
class GatewayWakeRequests final : public KeloEngineWakeRequests,
                                  public std::enable_shared_from_this<GatewayWakeRequests> {
 public:
  // Limits; tests shorten the durations through Timing.
  static constexpr std::chrono::seconds replyTimeout{8};
  static constexpr std::chrono::seconds cooldownInterval{5};
  static constexpr int connectionLimit = 16;      // sends per gateway connection
  static constexpr std::size_t targetByteLimit = 32;
  static constexpr std::int64_t budgetBytes = 512;

  // The engine's verdict for the normalized target: an error, or none when a request may go out.
  using Ready = std::function<std::optional<GatewayWakeError>(const std::string& target)>;
  // This device's access code, "" when it has none.
  using OwnCode = std::function<std::string()>;
  // Writes the event through the gateway client; the completion (any thread) gets the write's
  // outcome, an empty error_code on success.
  using Send = std::function<void(GatewayEvent event, std::function<void(std::error_code)> written)>;

  struct Timing {
    DispatchDuration timeout = replyTimeout;
    DispatchDuration cooldown = cooldownInterval;
    // Uptime for deadlines and spacing; must outlive the object.
    const Clock* clock = &SystemClock::shared();
  };

  static std::shared_ptr<GatewayWakeRequests> make(DispatchQueue queue, Ready ready, OwnCode ownCode, Send send,
                                                   Timing timing);
  static std::shared_ptr<GatewayWakeRequests> make(DispatchQueue queue, Ready ready, OwnCode ownCode, Send send) {
    return make(std::move(queue), std::move(ready), std::move(ownCode), std::move(send), Timing{});
  }
  ~GatewayWakeRequests() override;

  // KeloEngineWakeRequests. Every call ends in exactly one completion: on the caller's thread for
  // the immediate refusals (invalidTarget, busy), on the queue otherwise.
  void request(std::string target, UUID id, WakeCompletion completion) override;
  void cancel(UUID id) override;
  void receive(const GatewayEvent& event) override;
  void reset() override;
  void abandon() override;
  bool pending() const override { return pending_.has_value(); }

  // Sends on the current gateway connection (queue only).
  int used() const { return used_; }

  struct Key {};
  GatewayWakeRequests(Key, DispatchQueue queue, Ready ready, OwnCode ownCode, Send send, Timing timing);

 private:
  struct Pending {
    UUID id;
    std::uint64_t token = 0;
    std::string wireID;
    std::string target;
    Clock::TimePoint deadline;
    std::function<void(GatewayWakeResult)> finish;
  };

  void start(std::shared_ptr<OutboundQueueBudget::Ticket> ticket, const std::string& target, UUID id,
             std::function<void(GatewayWakeResult)> finish);
  void finish(GatewayWakeResult result);

  const DispatchQueue queue_;
  const Ready ready_;
  const OwnCode ownCode_;
  const Send send_;
  const Timing timing_;
  const std::shared_ptr<OutboundQueueBudget> budget_;
  DispatchTimer timer_;
  std::optional<Pending> pending_;
  std::uint64_t nextToken_ = 0;
  int used_ = 0;
  std::optional<Clock::TimePoint> last_;
};

}  // namespace velmora
