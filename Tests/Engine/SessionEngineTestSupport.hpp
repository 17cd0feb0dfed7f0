#pragma once

// What the session engine's net tests share: a recorder of published states, the waits around
// the engine's asynchronous commands, and the configuration every viewer engine starts from.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"
#include "KeloMacCore/Media/PSCViewerTransport.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "Support/ManualClock.hpp"
#include "Support/ScriptedSessionPeer.hpp"
#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/TestCertificates.hpp"
#include "Support/TestGateway.hpp"
#include "Support/Waiter.hpp"

namespace velmora::testing {

inline constexpr std::chrono::milliseconds kEngineWait = std::chrono::seconds(10);

// Records what an engine publishes; the test thread waits on it. Engine callbacks hold it by a
// shared pointer, since a queued callback may still run while an engine goes away.
class EngineRecorder {
 public:
  using Case = KeloDirectViewerState::Case;
  using Match = std::function<bool(const KeloDirectViewerState&)>;

  void add(const KeloDirectViewerState& state) {
    {
      std::lock_guard guard(lock_);
      states_.push_back(state);
    }
    changed_.notify_all();
  }
  void add(const KeloControlDiagnostic& diagnostic) {
    std::lock_guard guard(lock_);
    diagnostics_.push_back(diagnostic);
  }
  std::vector<KeloDirectViewerState> states() const {
    std::lock_guard guard(lock_);
    return states_;
  }
  std::vector<KeloControlDiagnostic> diagnostics() const {
    std::lock_guard guard(lock_);
    return diagnostics_;
  }
  void clear() {
    std::lock_guard guard(lock_);
    states_.clear();
  }

  // The first recorded state that matches.
  std::optional<KeloDirectViewerState> waitFor(const Match& match, std::chrono::milliseconds wait = kEngineWait) {
    std::unique_lock guard(lock_);
    std::optional<KeloDirectViewerState> found;
    changed_.wait_for(guard, wait, [&] {
      for (const auto& state : states_)
        if (match(state)) return (found = state), true;
      return false;
    });
    return found;
  }
  std::optional<KeloDirectViewerState> waitFor(Case kind, std::chrono::milliseconds wait = kEngineWait) {
    return waitFor([kind](const KeloDirectViewerState& state) { return state.kind == kind; }, wait);
  }
  // The text of the first state of this kind; says so when none came, instead of crashing.
  std::string textOf(Case kind, std::chrono::milliseconds wait = kEngineWait) {
    auto state = waitFor(kind, wait);
    return state ? state->text : "(no such state)";
  }
  std::optional<KeloDirectViewerState> failed(const std::string& reason) {
    return waitFor([&](const KeloDirectViewerState& s) { return s.kind == Case::failed && s.text == reason; });
  }
  // Waits until `count` states of this kind were published; all of them, in order.
  std::vector<KeloDirectViewerState> waitForCount(Case kind, std::size_t count,
                                                  std::chrono::milliseconds wait = kEngineWait) {
    std::unique_lock guard(lock_);
    std::vector<KeloDirectViewerState> found;
    changed_.wait_for(guard, wait, [&] {
      found.clear();
      for (const auto& state : states_)
        if (state.kind == kind) found.push_back(state);
      return found.size() >= count;
    });
    return found;
  }

  // Each media attempt publishes one connecting state.
  std::size_t attempts() const {
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(
        std::count_if(states_.begin(), states_.end(), [](const auto& s) { return s.kind == Case::connecting; }));
  }
  bool waitForAttempts(std::size_t count, std::chrono::milliseconds wait = kEngineWait) {
    return waitForCount(Case::connecting, count, wait).size() >= count;
  }

  std::string trace() const {
    std::lock_guard guard(lock_);
    std::string text;
    for (const auto& state : states_) text += describe(state) + "; ";
    return text;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<KeloDirectViewerState> states_;
  std::vector<KeloControlDiagnostic> diagnostics_;
};

// Records what an engine publishes of its incoming side; the test thread waits on it.
class IncomingStates {
 public:
  void add(const KeloIncomingState& state) {
    {
      std::lock_guard guard(lock_);
      states_.push_back(state);
    }
    changed_.notify_all();
  }
  std::optional<KeloIncomingState> waitFor(KeloIncomingState::Case kind, std::size_t nth = 1) {
    std::unique_lock guard(lock_);
    std::optional<KeloIncomingState> found;
    changed_.wait_for(guard, kEngineWait, [&] {
      std::size_t seen = 0;
      for (const auto& state : states_)
        if (state.kind == kind && ++seen == nth) return (found = state), true;
      return false;
    });
    return found;
  }
  // The first recorded state that matches.
  std::optional<KeloIncomingState> waitFor(const std::function<bool(const KeloIncomingState&)>& match) {
    std::unique_lock guard(lock_);
    std::optional<KeloIncomingState> found;
    changed_.wait_for(guard, kEngineWait, [&] {
      for (const auto& state : states_)
        if (match(state)) return (found = state), true;
      return false;
    });
    return found;
  }
  std::size_t count(KeloIncomingState::Case kind) {
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(
        std::count_if(states_.begin(), states_.end(), [kind](const auto& state) { return state.kind == kind; }));
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<KeloIncomingState> states_;
};

// Runs an engine command and waits for its completion; a completion that never comes reads as
// timed_out. The promise outlives a late completion.
inline std::error_code callEngine(const std::function<void(KeloDirectViewerSession::Completion)>& operation) {
  auto result = std::make_shared<std::promise<std::error_code>>();
  auto future = result->get_future();
  operation([result](std::error_code error) { result->set_value(error); });
  if (future.wait_for(kEngineWait) != std::future_status::ready) return make_error_code(std::errc::timed_out);
  return future.get();
}

// Returns once the engine's queue ran everything queued before; fails the test when it stays busy.
inline void settle(KeloDirectViewerSession& engine) { EXPECT_TRUE(drained(engine.queue(), kEngineWait)); }

// Stops the engine and waits until its gateway clients went quiet, so that no engine work is left
// to outlive the test: work still running when the process exits meets statics already destroyed.
inline std::optional<GatewayQuiescenceResult> quiesce(KeloDirectViewerSession& engine) {
  auto done = std::make_shared<std::promise<GatewayQuiescenceResult>>();
  auto future = done->get_future();
  engine.stopGatewayAndQuiesce(4.0, [done](GatewayQuiescenceResult result) { done->set_value(result); });
  if (future.wait_for(kEngineWait) != std::future_status::ready) return std::nullopt;
  return future.get();
}

inline TestGateway::Options registryOptions() {
  TestGateway::Options options;
  options.registry = TestGateway::Registry{};
  return options;
}

// A host device that leaves every request unanswered.
inline ScriptedSessionPeer::Script silentScript() {
  ScriptedSessionPeer::Script script;
  script.answer = ScriptedSessionPeer::Answer::silence;
  return script;
}

// A viewer engine's configuration: this device's registration and, when given, its published
// states and diagnostics going to `recorder`.
inline KeloDirectViewerSession::Configuration engineConfiguration(std::string deviceID,
                                                                  std::shared_ptr<EngineRecorder> recorder = nullptr,
                                                                  char seed = 'b') {
  KeloDirectViewerSession::Configuration config;
  config.registration = {std::move(deviceID), std::string(64, seed), "", "apple-1.2.3", KeloAppleDeviceKind::macOS,
                         "", 0, ""};
  if (recorder) {
    config.callbacks.onState = [recorder](const KeloDirectViewerState& state) { recorder->add(state); };
    config.callbacks.onDiagnostic = [recorder](const KeloControlDiagnostic& record) { recorder->add(record); };
  }
  return config;
}

// Media connections that tick every 5 ms on `clock`, which the test moves past their deadlines.
inline std::function<void(PSCViewerTransportTiming&)> mediaTimingOn(ManualClock& clock) {
  return [&clock](PSCViewerTransportTiming& timing) {
    timing.tick = std::chrono::milliseconds(5);
    timing.clock = &clock;
  };
}

// A loopback address of its own (127.x.y.z) for a test that must listen on a fixed port.
inline std::string randomLoopbackAddress() {
  std::random_device random;
  return "127." + std::to_string(1 + random() % 250) + "." + std::to_string(random() % 250) + "." +
         std::to_string(2 + random() % 250);
}

using AliasResult = std::expected<std::string, GatewayAliasError>;

// The engine's alias and wake commands, waited for; no answer in time reads as unavailable.
inline AliasResult resolve(KeloDirectViewerSession& engine, std::string alias) {
  auto result = std::make_shared<std::promise<AliasResult>>();
  auto future = result->get_future();
  engine.resolveAlias(std::move(alias), *UUID::random(), [result](AliasResult value) { result->set_value(value); });
  if (future.wait_for(kEngineWait) != std::future_status::ready) return std::unexpected(GatewayAliasError::unavailable);
  return future.get();
}

inline AliasResult change(KeloDirectViewerSession& engine, std::string alias,
                          GatewayAliasMutation operation = GatewayAliasMutation::set) {
  auto result = std::make_shared<std::promise<AliasResult>>();
  auto future = result->get_future();
  engine.changeAlias(std::move(alias), "secret", operation, *UUID::random(),
                     [result](AliasResult value) { result->set_value(value); });
  if (future.wait_for(kEngineWait) != std::future_status::ready) return std::unexpected(GatewayAliasError::unavailable);
  return future.get();
}

inline GatewayWakeResult wake(KeloDirectViewerSession& engine, std::string target) {
  auto result = std::make_shared<std::promise<GatewayWakeResult>>();
  auto future = result->get_future();
  engine.requestWake(std::move(target), *UUID::random(),
                     [result](GatewayWakeResult value) { result->set_value(value); });
  if (future.wait_for(kEngineWait) != std::future_status::ready) return std::unexpected(GatewayWakeError::unavailable);
  return future.get();
}

// The installation's default gateway played by a test gateway: a loopback address of the test's
// own made the default gateway host, served over TLS on a fixed port with a certificate from a test
// authority that SSL_CERT_FILE trusts. A test whose address cannot be bound is skipped.
class DefaultGatewayTest : public ::testing::Test {
 protected:
  void listenAsDefaultGateway(std::uint16_t port, TestGateway::Registry registry) {
    address = randomLoopbackAddress();
    authority.writeCertificatePEM(directory / "roots.pem");
    try {
      gateway = std::make_unique<TestGateway>(TestGateway::Options{
          .tls = TestGateway::TLS{authority.issue({}, {address})},
          .registry = std::move(registry),
          .listenAddress = address,
          .listenPort = port,
      });
    } catch (const std::system_error& error) {
      GTEST_SKIP() << "cannot listen on " << address << ": " << error.what();
    }
    previousHost = KeloGatewayEndpoint::host();
    KeloGatewayEndpoint::setHost(address);
  }
  void TearDown() override {
    for (const auto& engine : started) EXPECT_TRUE(quiesce(*engine));
    if (previousHost) KeloGatewayEndpoint::setHost(*previousHost);
  }

  TestCertificateAuthority authority;
  velmora::test::TempDirectory directory;
  velmora::test::ScopedEnvironment trust{"SSL_CERT_FILE", (directory / "roots.pem").string()};
  std::string address;
  std::unique_ptr<TestGateway> gateway;
  std::optional<std::string> previousHost;
  std::vector<std::shared_ptr<KeloDirectViewerSession>> started;
};

}  // namespace velmora::testing
