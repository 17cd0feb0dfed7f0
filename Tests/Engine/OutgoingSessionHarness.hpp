#pragma once

// What the outgoing session's tests share: a stand-in for the gateway registration that records
// every send and lets the test finish it, a host that answers the relayed request as a real one
// would (end-to-end answer included), and an outgoing session built around both.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Engine/KeloOutgoingSession.hpp"
#include "KeloMacCore/Engine/KeloViewerChannels.hpp"
#include "KeloMacCore/Engine/KeloViewerGateway.hpp"
#include "KeloMacCore/Gateway/GatewayTransportError.hpp"
#include "KeloMacCore/Gateway/OutgoingRelayBody.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Support/Waiter.hpp"

namespace velmora::testing {

inline constexpr std::string_view kViewerCode = "111222333";
inline constexpr std::string_view kHostCode = "444555666";

// The registration as the session sees it. Sends of relayed bodies and managed relay requests get
// this device's end-to-end offer, as the real client adds it; each send waits until the test
// finishes it. Queue only.
class FakeViewerGateway final : public KeloViewerGateway {
 public:
  struct Sent {
    GatewayEvent event;
    Authorization authorization;
    bool continuation = false;
    SendCompletion completion;
    bool managed = false;
  };

  explicit FakeViewerGateway(SessionE2EStore& e2e) : e2e_(e2e) {}

  // Back to a registered, connected client without the managed relay (queue only).
  void reset() {
    code = std::string(kViewerCode);
    enabled = optional = reconnect = false;
    epoch.reset();
    client = true;
  }

  std::optional<std::string> code = std::string(kViewerCode);
  std::optional<std::string> ip;
  std::uint64_t generationValue = 1;
  bool enabled = false;
  bool optional = false;
  std::optional<std::uint64_t> epoch;
  bool reconnect = false;
  bool client = true;
  std::vector<Sent> sent;
  std::vector<std::string> closedManaged;

  const std::optional<std::string>& accessCode() const override { return code; }
  const std::optional<std::string>& publicIP() const override { return ip; }
  std::uint64_t generation() const override { return generationValue; }
  bool managedEnabled() const override { return enabled; }
  bool managedOptional() const override { return optional; }
  const std::optional<std::uint64_t>& managedEpoch() const override { return epoch; }
  bool needsReconnect() const override { return reconnect; }
  void markNeedsReconnect() override { reconnect = true; }
  bool connected() const override { return client; }
  void send(GatewayEvent event, Authorization authorization, bool continuation, SendCompletion completion) override {
    if (!client) return completion(GatewayTransportError::notReady);
    if (event.event == "relay") {
      EXPECT_TRUE(OutgoingRelayBody::rewrite(event.data, e2e_, 111222333));
    }
    sent.push_back({std::move(event), std::move(authorization), continuation, std::move(completion), false});
  }
  void requestManagedViewer(SessionInitRequest request, std::optional<GatewayEvent> prepared,
                            Authorization authorization, SendCompletion completion) override {
    GatewayEvent event = prepared.value_or(request.event());
    EXPECT_TRUE(OutgoingRelayBody::rewrite(event.data, e2e_, 111222333));
    sent.push_back({std::move(event), std::move(authorization), false, std::move(completion), true});
  }
  void closeManagedViewer(const SessionInitRequest& request, bool) override {
    closedManaged.push_back(std::to_string(request.sessionID()));
  }

  // The relayed bodies of this kind, in order.
  std::vector<JSONValue::Object> bodies(const std::string& kind) const {
    std::vector<JSONValue::Object> found;
    for (const auto& send : sent) {
      const auto* fields = send.event.data.asObject();
      if (!fields) continue;
      const auto it = fields->find("kind");
      if (it != fields->end() && it->second.asString() && *it->second.asString() == kind) found.push_back(*fields);
    }
    return found;
  }

 private:
  SessionE2EStore& e2e_;
};

// Records what the session publishes; the test thread waits on it.
class OutgoingRecorder {
 public:
  using Case = KeloDirectViewerState::Case;

  void add(const KeloDirectViewerState& state) {
    {
      std::lock_guard guard(lock_);
      states_.push_back(state);
    }
    changed_.notify_all();
  }
  void add(const KeloControlDiagnostic& record) {
    std::lock_guard guard(lock_);
    diagnostics_.push_back(record.phase);
  }
  void ask(const KeloViewerRecovery& recovery, std::function<void(bool)> reply) {
    {
      std::lock_guard guard(lock_);
      recoveries_.emplace_back(recovery, std::move(reply));
    }
    changed_.notify_all();
  }
  std::optional<KeloDirectViewerState> waitFor(Case kind) {
    std::unique_lock guard(lock_);
    std::optional<KeloDirectViewerState> found;
    changed_.wait_for(guard, kWaitLimit, [&] {
      for (const auto& state : states_)
        if (state.kind == kind) return (found = state), true;
      return false;
    });
    return found;
  }
  std::string failure() {
    auto state = waitFor(Case::failed);
    return state ? state->text : "(no failure)";
  }
  // The nth recovery announced (from 1), with the completion that answers it; none when it did not come.
  std::optional<std::pair<KeloViewerRecovery, std::function<void(bool)>>> waitForRecovery(std::size_t nth) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, kWaitLimit, [&] { return recoveries_.size() >= nth; });
    if (recoveries_.size() < nth) return std::nullopt;
    return recoveries_[nth - 1];
  }
  std::vector<KeloDirectViewerState> states() const {
    std::lock_guard guard(lock_);
    return states_;
  }
  std::vector<KeloControlDiagnostic::Phase> diagnostics() const {
    std::lock_guard guard(lock_);
    return diagnostics_;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<KeloDirectViewerState> states_;
  std::vector<KeloControlDiagnostic::Phase> diagnostics_;
  std::vector<std::pair<KeloViewerRecovery, std::function<void(bool)>>> recoveries_;
};

class OutgoingSessionTest : public ::testing::Test {
 public:
  using Case = KeloDirectViewerState::Case;

  // Built on first use, so a test may change the settings first.
  KeloOutgoingSession& session() {
    if (!session_) {
      channels = KeloViewerChannels::make({.queue = queue});
      session_ = KeloOutgoingSession::make(
          {.queue = queue,
           .gateway = gateway,
           .channels = channels,
           .callbacks = {.onState = [recorder = recorder](const KeloDirectViewerState& s) { recorder->add(s); },
                         .onDiagnostic = [recorder = recorder](const KeloControlDiagnostic& d) { recorder->add(d); },
                         .onRecovery =
                             [recorder = recorder](const KeloViewerRecovery& recovery, std::function<void(bool)> reply) {
                               recorder->ask(recovery, std::move(reply));
                             },
                         .othersBusy = [this] { return othersBusy; },
                         .starting = [this] { ++starts; }},
           .timing = timing,
           .deviceID = "viewer-device",
           .punchObserver = punchObserver,
           .e2e = &viewerE2E});
    }
    return *session_;
  }
  void TearDown() override {
    if (session_) {
      onQueue([&] { session_->end(false); });
    }
  }

  template <class Work>
  void onQueue(Work work) {
    ASSERT_TRUE(velmora::testing::onQueue(queue, work));
  }
  std::error_code connect(SessionRouteMode mode = SessionRouteMode::direct, bool automatic = false,
                          std::string host = std::string(kHostCode), std::uint32_t sid = 7) {
    Waiter<std::error_code> done;
    session().connect(host, "", sid, std::nullopt, mode, automatic, *UUID::random(), std::nullopt, done.callback());
    return done.get().value_or(make_error_code(std::errc::timed_out));
  }
  // How many sends went out, once the queue ran what it held.
  std::size_t sends() {
    std::size_t count = 0;
    onQueue([&] { count = gateway->sent.size(); });
    return count;
  }
  // Finishes the last send with this outcome.
  void finishLastSend(std::error_code result) {
    FakeViewerGateway::SendCompletion completion;
    onQueue([&] { completion = gateway->sent.back().completion; });
    completion(result);
  }
  // Delivers a gateway event to the session, received now.
  void deliver(const GatewayEvent& event) {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(SystemClock::shared().now().time_since_epoch()).count());
    onQueue([&] { session_->receive(event, now); });
  }
  // The host's answer to the last relayed request: an acknowledgement naming this port, with the
  // end-to-end answer, edited last by `edit`.
  GatewayEvent acknowledgement(std::uint16_t port, const std::function<void(JSONValue::Object&)>& edit = {}) {
    JSONValue::Object request;
    onQueue([&] { request = gateway->bodies("session.init").back(); });
    const std::vector<std::string> passwords{KeloPasswordProof::pskHex("")};
    EXPECT_TRUE(hostE2E.accept(request, 444555666, passwords));
    JSONValue::Object reply{{"kind", "session.init.ack"},
                            {"srcUniqueId", 444555666},
                            {"destUniqueId", request.at("srcUniqueId")},
                            {"sessionId", request.at("sessionId")},
                            {"host_endpoint", JSONValue::Object{{"port", port}, {"inside_ip", "127.0.0.1"}, {"public_ip", ""}}}};
    if (edit) edit(reply);
    EXPECT_TRUE(hostE2E.ack(reply));
    return GatewayEvent{"relay", JSONValue(std::move(reply))};
  }
  static GatewayEvent hostSays(std::string kind, std::uint32_t sid = 7, std::string reason = "busy") {
    return GatewayEvent{"relay", JSONValue(JSONValue::Object{{"kind", std::move(kind)},
                                                             {"srcUniqueId", 444555666},
                                                             {"destUniqueId", 111222333},
                                                             {"sessionId", sid},
                                                             {"reason", std::move(reason)}})};
  }

  DispatchQueue queue{"test.outgoing.session"};
  SessionE2EStore viewerE2E;
  SessionE2EStore hostE2E;
  std::shared_ptr<FakeViewerGateway> gateway = std::make_shared<FakeViewerGateway>(viewerE2E);
  std::shared_ptr<OutgoingRecorder> recorder = std::make_shared<OutgoingRecorder>();
  std::shared_ptr<KeloViewerChannels> channels;
  KeloOutgoingSession::Timing timing;
  std::optional<TCPPunchObservationEndpoint> punchObserver;
  bool othersBusy = false;  // read on the queue
  int starts = 0;           // written on the queue

 private:
  std::shared_ptr<KeloOutgoingSession> session_;
};

}  // namespace velmora::testing
