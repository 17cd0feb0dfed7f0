#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

#include "KeloMacCore/Gateway/GatewayConnectionEvidence.hpp"
#include "KeloMacCore/Gateway/GatewayDialPlan.hpp"
#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Gateway/GatewayTransportError.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Wire/KeloControlDiagnostic.hpp"

namespace velmora {

enum class GatewayTransportState { connecting, ready, stopped, failed };

std::string_view rawValue(GatewayTransportState state) noexcept;

// One device's line connection to its gateway: dials a plan, hands every received message to its
// owner, writes messages under a count- and byte-bounded budget, tells observers how the live
// connection is protected, and can be stopped and waited on until every connection it opened has
// closed and every queued send has come back. It never retries by itself.
//
// Every callback runs on the transport's queue. Send completions run on the caller's thread for
// immediate refusals (estimate failed, budget full) and on the transport's queue otherwise.
class GatewayTransport {
 public:
  struct Callbacks {
    std::function<void(GatewayTransportState)> onState;
    std::function<void(GatewayEvent)> onEvent;
    std::function<void(const KeloControlDiagnostic&)> onDiagnostic;
    // The evidence of a connection that became ready; null when it is withdrawn.
    std::function<void(std::shared_ptr<GatewayConnectionEvidence>)> onConnection;
  };
  // Empty error: the line was handed to the network and the write completed.
  using SendCompletion = std::function<void(std::error_code)>;
  using Authorization = std::function<bool()>;
  using QuiescenceCompletion = std::function<void(GatewayQuiescenceResult)>;

  static constexpr std::int64_t sendCountLimit = 128;
  static constexpr std::int64_t sendByteLimit = 2'097'152;
  static constexpr std::size_t readChunk = 16'384;
  // Connections opened and not yet closed that a start tolerates.
  static constexpr std::size_t maxCancelling = 31;
  static constexpr std::size_t maxQuiescenceWaits = 32;
  static constexpr double minQuiescenceTimeout = 0.05;
  static constexpr double maxQuiescenceTimeout = 8.0;
  static constexpr std::chrono::milliseconds quiescencePoll{10};

  explicit GatewayTransport(Callbacks callbacks);
  // Withdraws the evidence and closes every connection; a pending quiescence wait still
  // completes first. No state, event, diagnostic or evidence callback starts afterwards, and one
  // already running on another thread is waited for.
  ~GatewayTransport();
  GatewayTransport(const GatewayTransport&) = delete;
  GatewayTransport& operator=(const GatewayTransport&) = delete;

  // Starts with GatewayDialPlan::production(host, port).
  std::expected<void, GatewayTransportError> start(std::string_view host, int port);
  // Replaces the current connection, if any. Fails at once, opening nothing, when the plan's port
  // or parameters cannot be used.
  std::expected<void, GatewayTransportError> start(const GatewayDialPlan& plan);

  void send(GatewayEvent event, SendCompletion completion);
  // The authorization is asked on the queue before the write and again when it completes (unless
  // the reply consumes it); false completes the send with notReady, and so does an empty one, at
  // once.
  void send(GatewayEvent event, Authorization authorization, bool replyConsumesAuthorization,
            SendCompletion completion);

  // Ends the current connection with `stopped`; reports `stopped` on every call.
  void stop();
  // Stops, then reports once every connection opened so far has closed and every send has come
  // back, or when the timeout (0.05 to 8 seconds) passes.
  void stopAndQuiesce(double timeoutSeconds, QuiescenceCompletion completion);

  const DispatchQueue& queue() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora
