#pragma once

// The viewer transport's loopback fixture: a transport on a manual clock with short ticks, a
// recorder of what it reports, and a scripted host to stream from.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "KeloMacCore/Media/PSCViewerTransport.hpp"
#include "KeloMacCore/Platform/TLSClientContext.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"
#include "Support/Gate.hpp"
#include "Support/ManualClock.hpp"
#include "Support/ScriptedPSCHost.hpp"
#include "Support/TestCertificates.hpp"
#include "Support/Waiter.hpp"

namespace velmora::viewer_transport_test {

using namespace std::chrono_literals;
using Kind = PSCViewerTransportState::Kind;
using testing::ScriptedPSCHost;
using test::eventually;

const std::string kRoot = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The root as the transport takes it; none for an empty text.
inline std::optional<SecretBytes> rootFor(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const ByteView bytes = asBytes(text);
  return SecretBytes(bytes.begin(), bytes.end());
}

// Everything the transport reports, readable from the test thread.
struct Recorder {
  mutable std::mutex mutex;
  std::vector<PSCViewerTransportState> states;
  std::vector<PSCTCPMessage> messages;
  std::vector<std::uint32_t> permissions;

  std::vector<Kind> kinds() const {
    std::lock_guard lock(mutex);
    std::vector<Kind> out;
    for (const auto& state : states) out.push_back(state.kind);
    return out;
  }
  std::optional<PSCViewerTransportState> last() const {
    std::lock_guard lock(mutex);
    if (states.empty()) return std::nullopt;
    return states.back();
  }
  std::optional<Kind> lastKind() const {
    auto state = last();
    if (!state) return std::nullopt;
    return state->kind;
  }
  bool reached(Kind kind) const {
    return eventually([&] { return last() && last()->kind == kind; });
  }
  std::string failure() const {
    reached(Kind::failed);
    auto state = last();
    return state && state->kind == Kind::failed ? state->reason : "(not failed)";
  }
  std::size_t messageCount() const {
    std::lock_guard lock(mutex);
    return messages.size();
  }
  std::vector<PSCTCPMessage> messagesSoFar() const {
    std::lock_guard lock(mutex);
    return messages;
  }
  // The transport's queue appends while the test reads: always under the lock.
  std::vector<std::uint32_t> permissionsSoFar() const {
    std::lock_guard lock(mutex);
    return permissions;
  }
};

inline std::error_code waitFor(const std::function<void(PSCViewerTransport::SendCompletion)>& call) {
  auto promise = std::make_shared<std::promise<std::error_code>>();
  call([promise](std::error_code error) { promise->set_value(error); });
  auto future = promise->get_future();
  if (future.wait_for(5s) != std::future_status::ready) return make_error_code(std::errc::timed_out);
  return future.get();
}

// The manual clock as the transport reads it. Every tick reads it once, so counting the reads
// lets a test wait until the transport has looked at the time again.
class ReadCountingClock final : public Clock {
 public:
  explicit ReadCountingClock(const ManualClock& clock) : clock_(clock) {}
  TimePoint now() const override {
    ++reads_;
    return clock_.now();
  }
  WallTime wallNow() const override { return clock_.wallNow(); }
  std::uint64_t reads() const { return reads_; }

 private:
  const ManualClock& clock_;
  mutable std::atomic<std::uint64_t> reads_{0};
};

class ViewerTransportTest : public ::testing::Test {
 protected:
  ManualClock clock;
  ReadCountingClock counted{clock};
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<PSCViewerTransport> transport;
  std::unique_ptr<ScriptedPSCHost> host;
  PSCViewerOptions options = *PSCViewerOptions::make(0, 30, 1, 0, 8);

  // Unified relays are trusted through this authority alone.
  testing::TestCertificateAuthority authority{"Velmora Relay Test Root"};

  void SetUp() override { makeTransport(5ms); }

  void makeTransport(DispatchDuration quellanDelay) {
    PSCViewerTransport::Callbacks callbacks;
    callbacks.onState = [r = recorder](const PSCViewerTransportState& state) {
      std::lock_guard lock(r->mutex);
      r->states.push_back(state);
    };
    callbacks.onMessage = [r = recorder](const PSCTCPMessage& message) {
      std::lock_guard lock(r->mutex);
      r->messages.push_back(message);
    };
    callbacks.onPermission = [r = recorder](std::uint32_t mask) {
      std::lock_guard lock(r->mutex);
      r->permissions.push_back(mask);
    };
    callbacks.authorization = [] { return true; };
    PSCViewerTransport::Timing timing;
    timing.tick = 5ms;
    timing.quellanConfirmationDelay = quellanDelay;
    timing.clock = &counted;
    timing.relayTLS = [anchor = authority.certificateDER()](const std::string& serverName) {
      return TLSClientContext::pinned(serverName, anchor).value_or(nullptr);
    };
    transport = PSCViewerTransport::make(std::move(callbacks), timing);
  }

  void TearDown() override {
    transport.reset();
    host.reset();
  }

  ScriptedPSCHost::Script script(bool authenticate = true, std::string root = kRoot) {
    ScriptedPSCHost::Script s;
    s.authenticate = authenticate;
    s.root = std::move(root);
    return s;
  }

  std::shared_ptr<PSCViewerAuthentication> ticketFor(const ScriptedPSCHost& peer, const ScriptedPSCHost::Script& s) {
    return *PSCViewerAuthentication::create(peer.tcpAuth(), s.sessionID, s.viewer, s.host);
  }

  // Lets the transport tick a few times: whatever a tick after the last clock move does has been done.
  bool ticksPassed(std::uint64_t reads = 3) {
    const auto before = counted.reads();
    return eventually([&] { return counted.reads() >= before + reads; });
  }

  // The host pings the viewer and waits for the answer, the `count`th message it received:
  // anything the viewer was asked to send before has arrived by then.
  bool pingAnswered(std::size_t count) {
    return host->send(PSCMessageType::probe, PSCChannel::control, Bytes(PSCViewerWire::pingSize, 9)) &&
           host->waitForMessages(count) && host->received()[count - 1].type == PSCMessageType::probeAnswer;
  }

  // Starts against a scripted host and waits for streaming.
  void stream(ScriptedPSCHost::Script s) {
    host = std::make_unique<ScriptedPSCHost>(s);
    auto ticket = s.authenticate ? ticketFor(*host, s) : nullptr;
    ASSERT_TRUE(transport->start("127.0.0.1", host->port(), s.viewer, s.sessionID, options, 1280, 720, std::nullopt,
                                 s.host, ticket, rootFor(s.root), 8.0));
    ASSERT_TRUE(recorder->reached(Kind::streaming)) << recorder->failure();
    // Hello, ready, keyframe request and the first ping, which the first tick after the welcome sends.
    ASSERT_TRUE(host->waitForMessages(4));
  }

  void permit(std::uint32_t revision, std::uint32_t mask) {
    // Written by hand: the host's own writer never uses revision 0, which a viewer must still accept.
    ASSERT_TRUE(host->send(PSCMessageType::permissions, PSCChannel::control,
                           ByteWriter().u32(1).u32(script().sessionID).u32(mask).u32(revision).take()));
  }
};

}  // namespace velmora::viewer_transport_test
