// Requests that anyone who knows the host's access code can send, from devices registered at the
// test gateway on loopback, against the application hosting its own X display: a request left
// waiting for approval, requests ended before their media connection, requests ended in the
// hundreds while wrong passwords pause password logins, and all of them at once. Meanwhile a real
// viewer engine with the host's one-time password is admitted at its first try, or, while
// password logins are paused, through the approval window, never refused "busy".
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Engine/SessionEngineTestSupport.hpp"
#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloMacApp/AppEndToEndSupport.hpp"
#include "KeloMacApp/DesktopTestSupport.hpp"
#include "KeloMacApp/KeloMacApp.hpp"
#include "KeloMacApp/KeloWindowCoordinator.hpp"
#include "KeloMacApp/WinIncomingApprovalView.hpp"
#include "KeloMacCore/Engine/KeloDirectEngineFacade.hpp"
#include "KeloMacCore/Gateway/GatewayTransport.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Support/ScriptedIncomingViewer.hpp"
#include "Support/TestGateway.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Case = KeloDirectViewerState::Case;
using Object = JSONValue::Object;

constexpr const char* kApprovalPassword = "velmora-default-approval";
constexpr auto kLimit = 30s;

// A device registered at the gateway that sends the host hand-made requests, each with a real
// end-to-end offer and, when given one, a password proof; it keeps the host's answers.
class Requester {
 public:
  Requester(std::uint16_t gatewayPort, const std::string& deviceID) {
    transport_ = std::make_unique<GatewayTransport>(GatewayTransport::Callbacks{
        .onState = {},
        .onEvent = [this](GatewayEvent event) {
          std::lock_guard guard(lock_);
          if (event.event == "uniqueId" && event.data.asString()) code_ = std::stoul(*event.data.asString());
          if (event.event == "relay" && event.data.isObject()) answers_.push_back(*event.data.asObject());
        },
        .onDiagnostic = {},
        .onConnection = {},
    });
    started_ = transport_->start(GatewayDialPlan{"127.0.0.1", gatewayPort, GatewayConnectionProtection::legacyTCP, 8.0,
                                                 std::nullopt, std::nullopt}).has_value();
    deviceID_ = deviceID;
  }
  ~Requester() { transport_->stop(); }

  // Registers and learns its code.
  bool registerAt(std::uint32_t host) {
    if (!started_) return false;
    host_ = host;
    const auto registered = [this] {
      std::lock_guard guard(lock_);
      return code_ != 0;
    };
    for (int attempt = 0; attempt < 100 && !registered(); ++attempt) {
      transport_->send({"uniqueId", Object{{"deviceId", deviceID_}}}, [](std::error_code) {});
      testing::pumpUntil(registered, 100ms);
    }
    if (!registered()) return false;
    viewer_ = std::make_unique<test::ScriptedIncomingViewer>(code(), host, SystemClock::shared());
    return true;
  }
  std::uint32_t code() const {
    std::lock_guard guard(lock_);
    return static_cast<std::uint32_t>(code_);
  }

  void request(std::uint32_t sid, const std::string& password = "", const std::string& route = "direct") {
    GatewayEvent event = viewer_->init(sid, password, {}, route);
    viewer_->store().forget(sid, false);  // never answered: a long burst must not fill its own store
    send(std::move(event));
  }
  void end(std::uint32_t sid) { send(viewer_->message("session.end", sid, Object{{"reason", "viewer_closed"}})); }
  // `count` requests, each ended at once, sent as fast as the transport takes them; then waits
  // until the host has handled them all: a request on a route nobody serves is always refused,
  // after them. The host may drop an answer while its own queue is full of answers to the burst,
  // so an unanswered marker is sent again.
  void endedAtOnce(std::uint32_t& sid, int count, const std::string& password = "") {
    for (int i = 0; i < count; ++i) {
      request(++sid, password);
      end(sid);
    }
    bool answered = false;
    for (int attempt = 0; attempt < 6 && !answered; ++attempt) {
      const std::uint32_t marker = ++sid;
      request(marker, "", "sideways");
      answered = testing::pumpUntil([&] { return answer(marker).has_value(); }, kLimit / 6);
    }
    EXPECT_TRUE(answered) << "the host did not get through";
    EXPECT_EQ(sends_->refused.load(), 0) << "the burst did not leave whole";
  }
  // The host's last answer to that session, if any.
  std::optional<std::string> answer(std::uint32_t sid) const {
    std::lock_guard guard(lock_);
    std::optional<std::string> found;
    for (const auto& reply : answers_) {
      const auto at = reply.find("sessionId");
      const auto reason = reply.find("reason");
      if (at != reply.end() && at->second.asInteger() == static_cast<std::int64_t>(sid) && reason != reply.end() &&
          reason->second.asString())
        found = *reason->second.asString();
    }
    return found;
  }

 private:
  // The transport refuses what would pass its queue's limit; a burst waits for room instead.
  void send(GatewayEvent event) {
    testing::pumpUntil([&] { return sends_->inFlight.load() < GatewayTransport::sendCountLimit / 2; }, kLimit);
    ++sends_->inFlight;
    // Shared: a completion may still run on the transport's queue after the requester is gone.
    transport_->send(std::move(event), [sends = sends_](std::error_code error) {
      if (error) ++sends->refused;
      --sends->inFlight;
    });
  }

  struct Sends {
    std::atomic<int> inFlight{0};
    std::atomic<int> refused{0};
  };
  mutable std::mutex lock_;
  std::shared_ptr<Sends> sends_ = std::make_shared<Sends>();
  std::unique_ptr<GatewayTransport> transport_;
  bool started_ = false;
  std::string deviceID_;
  std::uint64_t code_ = 0;
  std::uint32_t host_ = 0;
  std::vector<Object> answers_;
  std::unique_ptr<test::ScriptedIncomingViewer> viewer_;
};

class HostAvailabilityEndToEndTest : public testing::ApplicationOnXvfbTest {
 protected:
  void SetUp() override {
    ApplicationOnXvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    hostPasswords_ = std::make_unique<testing::TestHostPasswords>();
    gateway_ = std::make_unique<testing::TestGateway>(testing::registryOptions());

    host_ = testing::makeLoopbackApp(
        testing::testIdentity(),
        [this](KeloDirectViewerSession::Configuration& c) {
          c.defaultApprovalPassword = kApprovalPassword;
          testing::hostDisplay(c, testing::qtTestDisplay(), *hostPasswords_);
        },
        gateway_->port(), *hostPasswords_);
    host_->showMainWindow();
    ASSERT_TRUE(testing::pumpUntil([&] { return host_->model().registration().state().gatewayReady; }, kLimit))
        << host_->model().registration().state().status.toStdString();
    ASSERT_TRUE(testing::pumpUntil([&] { return !hostPasswords_->passwords.oneTime().empty(); }));
    oneTime_ = hostPasswords_->passwords.oneTime();
    hostCode_ = static_cast<std::uint32_t>(std::stoul(host_->model().registration().state().accessCode.toStdString()));

    auto config = testing::engineConfiguration("apple-availability-owner", recorder_, 'd');
    config.defaultApprovalPassword = kApprovalPassword;
    config.e2e = &ownerKeys_;
    owner_ = KeloDirectViewerSession::make(std::move(config));
    ASSERT_TRUE(owner_->startGateway("127.0.0.1", gateway_->port()));
    ASSERT_TRUE(ownerSees([](const KeloDirectViewerState& s) { return s.kind == Case::ready && !s.text.empty(); }));
    ownerCode_ = static_cast<std::uint32_t>(std::stoul(recorder_->waitFor(Case::ready, 0ms)->text));
  }

  void TearDown() override {
    if (owner_) {
      EXPECT_TRUE(testing::quiesce(*owner_));
    }
    requesters_.clear();
    testing::shutDownApps({&host_});
  }

  Requester& requester(const std::string& name) {
    requesters_.push_back(std::make_unique<Requester>(gateway_->port(), "availability-" + name));
    EXPECT_TRUE(requesters_.back()->registerAt(hostCode_)) << name << " did not register";
    return *requesters_.back();
  }

  bool ownerSees(const testing::EngineRecorder::Match& match, std::chrono::milliseconds limit = kLimit) {
    return testing::pumpUntil([&] { return recorder_->waitFor(match, 0ms).has_value(); }, limit);
  }
  bool shown(const char* id) { return host_->windows().isShown(QString::fromLatin1(id)); }
  std::optional<KeloIncomingPrompt> prompt() { return host_->model().incoming().prompt(); }
  bool promptFrom(std::uint32_t code) {
    return testing::pumpUntil([&] {
      const auto waiting = prompt();
      return waiting && waiting->viewerCode == code && shown(KeloWindowCoordinator::approvalWindowID);
    }, kLimit);
  }

  // The owner asks with the right password.
  void ownerConnects() {
    owner_->connect(std::to_string(hostCode_), oneTime_, kOwnerSession, std::nullopt, SessionRouteMode::direct, false,
                    *UUID::random(), std::nullopt, [](std::error_code) {});
  }
  // The owner's session streams, and the owner's engine was never refused on the way.
  void expectOwnerStreams() {
    EXPECT_TRUE(ownerSees([](const KeloDirectViewerState& s) { return s.kind == Case::streaming || s.kind == Case::failed; }))
        << recorder_->trace();
    EXPECT_FALSE(recorder_->waitFor([](const KeloDirectViewerState& s) { return s.kind == Case::failed; }, 0ms))
        << "the right password was refused: " << recorder_->trace();
    EXPECT_TRUE(ownerSees([](const KeloDirectViewerState& s) { return s.kind == Case::streaming; })) << recorder_->trace();
  }
  // Wrong proofs from four devices until password logins pause.
  void pausePasswordLogins(std::uint32_t& sid) {
    for (int device = 0; device < 4; ++device) {
      Requester& guesser = requester("guesser-" + std::to_string(device));
      for (int i = 0; i < 5; ++i) {
        guesser.request(++sid, "guess " + std::to_string(i));
        ASSERT_TRUE(testing::pumpUntil([&] { return guesser.answer(sid).has_value(); }, kLimit));
        EXPECT_EQ(guesser.answer(sid), "auth_failed");
      }
    }
  }
  void approve() {
    auto* window = host_->windows().existing(QString::fromLatin1(KeloWindowCoordinator::approvalWindowID));
    ASSERT_TRUE(window);
    QTest::mouseClick(window->findChild<QAbstractButton*>(QStringLiteral("incoming-approve")), Qt::LeftButton);
  }

  static constexpr std::uint32_t kOwnerSession = 7401;
  std::unique_ptr<testing::TestHostPasswords> hostPasswords_;
  std::unique_ptr<testing::TestGateway> gateway_;
  std::unique_ptr<KeloMacApp> host_;
  std::string oneTime_;
  std::uint32_t hostCode_ = 0;
  std::uint32_t ownerCode_ = 0;
  std::shared_ptr<testing::EngineRecorder> recorder_ = std::make_shared<testing::EngineRecorder>();
  SessionE2EStore ownerKeys_;
  std::shared_ptr<KeloDirectViewerSession> owner_;
  std::vector<std::unique_ptr<Requester>> requesters_;
};

TEST_F(HostAvailabilityEndToEndTest, ARequestWaitingForApprovalMakesWayForTheRightPassword) {
  Requester& waiting = requester("waiting");
  waiting.request(5001);
  ASSERT_TRUE(promptFrom(waiting.code()));
  testing::saveScreenshot(*host_->windows().existing(QString::fromLatin1(KeloWindowCoordinator::approvalWindowID)),
                          "e2e-availability-waiting-request.png");

  ownerConnects();
  expectOwnerStreams();
  EXPECT_TRUE(testing::pumpUntil([&] { return waiting.answer(5001).has_value(); }));
  EXPECT_EQ(waiting.answer(5001), "rejected");
  EXPECT_TRUE(testing::pumpUntil([&] { return !shown(KeloWindowCoordinator::approvalWindowID); }))
      << "the approval window of the request that made way stayed";
}

TEST_F(HostAvailabilityEndToEndTest, RequestsEndedBeforeTheirMediaDoNotLockTheRightPasswordOut) {
  std::uint32_t sid = 6000;
  requester("ender").endedAtOnce(sid, 70);
  ownerConnects();
  expectOwnerStreams();
}

TEST_F(HostAvailabilityEndToEndTest, HundredsOfPausedRequestsEndedNeverMakeTheRightPasswordBusy) {
  std::uint32_t sid = 7000;
  ASSERT_NO_FATAL_FAILURE(pausePasswordLogins(sid));
  requester("pauser").endedAtOnce(sid, 256, "guess");
  ownerConnects();
  // Password logins are paused: the right password goes to the local user, who lets it in.
  ASSERT_TRUE(promptFrom(ownerCode_)) << recorder_->trace();
  EXPECT_TRUE(host_->model().incoming().state().request.passwordsPaused);
  approve();
  expectOwnerStreams();
}

TEST_F(HostAvailabilityEndToEndTest, AllAtOnce) {
  std::uint32_t sid = 8000;
  ASSERT_NO_FATAL_FAILURE(pausePasswordLogins(sid));
  requester("pauser").endedAtOnce(sid, 256, "guess");
  requester("ender").endedAtOnce(sid, 70);
  Requester& waiting = requester("waiting");
  waiting.request(++sid);
  const std::uint32_t waited = sid;
  ASSERT_TRUE(promptFrom(waiting.code()));

  ownerConnects();
  ASSERT_TRUE(promptFrom(ownerCode_)) << recorder_->trace();
  EXPECT_EQ(waiting.answer(waited), "rejected");
  testing::saveScreenshot(*host_->windows().existing(QString::fromLatin1(KeloWindowCoordinator::approvalWindowID)),
                          "e2e-availability-owner-paused.png");
  approve();
  expectOwnerStreams();
}

}  // namespace
}  // namespace velmora
