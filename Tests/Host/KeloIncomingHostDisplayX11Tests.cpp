#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "Host/HostTransportHarness.hpp"
#include "Host/PasswordHostHarness.hpp"
#include "KeloMacCore/Host/MacIncomingScreenResource.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Support/Gate.hpp"
#include "Support/ScriptedIncomingViewer.hpp"
#include "Support/Waiter.hpp"
#include "Support/XvfbServer.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::test::eventually;
using velmora::test::kHostCode;
using velmora::test::kViewerCode;
using Case = KeloIncomingState::Case;

constexpr const char* kPassword = "k3x9q2";

// A relayed-request host on an X server that resets whenever its last client leaves (Xvfb's own
// default), with nothing else connected to it: the host alone keeps the display up, as a host
// started on an otherwise idle display does.
class KeloIncomingHostDisplayX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server = velmora::testing::XvfbServer::start({.resetWhenIdle = true}, &error);
    ASSERT_NE(server, nullptr) << error;
  }

  void TearDown() override {
    if (host) {
      EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { host->reset(false); }));
    }
    host.reset();
    for (auto sid : sessions) {
      SessionE2EStore::shared().forget(sid, false);
      SessionE2EStore::shared().forget(sid, true);
    }
  }

  MacIncomingScreenResource::Options options() {
    MacIncomingScreenResource::Options made;
    made.display = server->display();
    made.listenAddress = "127.0.0.1";
    return made;
  }

  void makeHost(MacIncomingScreenResource::Options resource) {
    host = velmora::test::makePasswordHost(
        queue, kPassword, MacIncomingScreenResource::prepareHook(std::move(resource)),
        [this](const KeloIncomingState& state) {
          std::lock_guard lock(mutex);
          states.push_back(state);
        },
        nullptr);
  }

  // Registers afresh and at once asks for a session with input; returns where the request went:
  // listening once admitted, ended with the refusal otherwise, nothing when neither came.
  std::optional<KeloIncomingState> requestRightAfterRegistering(std::uint64_t epoch) {
    const std::uint32_t sid = 0x62000 + static_cast<std::uint32_t>(epoch);
    sessions.push_back(sid);
    std::size_t seen = 0;
    {
      std::lock_guard lock(mutex);
      seen = states.size();
    }
    velmora::test::ScriptedIncomingViewer requester(kViewerCode, kHostCode, SystemClock::shared());
    queue.async([this, epoch, request = requester.init(sid, kPassword)] {
      host->registerCode(kHostCode, epoch);
      host->receive(request, false);
    });
    std::optional<KeloIncomingState> outcome;
    eventually(
        [&] {
          std::lock_guard lock(mutex);
          for (auto i = seen; i < states.size() && !outcome; ++i)
            if (states[i].kind == Case::listening || states[i].kind == Case::ended) outcome = states[i];
          return outcome.has_value();
        },
        20s);
    return outcome;
  }

  std::unique_ptr<velmora::testing::XvfbServer> server;
  DispatchQueue queue{"velmora.apple.viewer.session"};
  std::shared_ptr<KeloIncomingHost> host;
  std::mutex mutex;
  std::vector<KeloIncomingState> states;
  std::vector<std::uint32_t> sessions;
};

// A probe or a connection that lands while the server resets after its last client left used to
// refuse the session with permission_denied.
TEST_F(KeloIncomingHostDisplayX11Test, ARequestRightAfterRegisteringIsAdmittedEveryTime) {
  makeHost(options());
  for (std::uint64_t round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    auto outcome = requestRightAfterRegistering(round);
    ASSERT_TRUE(outcome.has_value()) << "the request neither was admitted nor refused";
    ASSERT_EQ(rawValue(outcome->kind), rawValue(Case::listening))
        << rawValue(outcome->failure.value_or(KeloIncomingFailure::rejected));
    queue.async([this] { host->reset(false); });
  }
}

// The display is asked on its own thread: while it has not answered, the host's queue goes on.
TEST_F(KeloIncomingHostDisplayX11Test, TheHostsQueueNeverWaitsForTheDisplay) {
  // Shared, since the probe lives on in the host's options.
  auto probe = std::make_shared<velmora::test::Gate>();
  auto probedOnHostQueue = std::make_shared<std::atomic<bool>>(false);
  auto made = options();
  made.screenAccess = [probe, probedOnHostQueue, queue = queue] {
    if (queue.isCurrent()) *probedOnHostQueue = true;
    probe->wait();
    return true;
  };
  makeHost(made);
  velmora::test::ScriptedIncomingViewer requester(kViewerCode, kHostCode, SystemClock::shared());
  sessions.push_back(0x62100);
  queue.async([this, request = requester.init(0x62100, kPassword)] {
    host->registerCode(kHostCode, 1);
    host->receive(request, false);
  });
  ASSERT_TRUE(probe->waitUntilBlocked());
  auto ran = std::make_shared<std::atomic<bool>>(false);
  queue.async([ran] { *ran = true; });
  const bool free = eventually([&] { return ran->load(); });
  probe->open();
  EXPECT_TRUE(free) << "the host's queue waited for the display";
  EXPECT_FALSE(probedOnHostQueue->load());

  // Once the display answers, the request goes on where it was.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !states.empty() && (states.back().kind == Case::listening || states.back().kind == Case::ended);
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(rawValue(states.back().kind), rawValue(Case::listening));
}

}  // namespace
}  // namespace velmora
