// The viewer's launch record: connecting without a password, the password reconnect it owns, and
// what withdraws that reconnect.
#include <gtest/gtest.h>

#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/PeerPasswordActions.hpp"
#include "KeloMacApp/ViewerWindowTestSupport.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ViewerFixture;

// Automatic and direct both connect in direct mode, so only the automatic flag tells them apart.
// The other two policies map to the mode of the same name with the flag off.
TEST(MacConnectLaunch, StartConnectsWithoutPasswordOnTheMappedRoute) {
  struct Case {
    SessionRoutePolicy policy;
    SessionRouteMode mode;
    bool automatic;
  } cases[] = {
      {SessionRoutePolicy::automatic, SessionRouteMode::direct, true},
      {SessionRoutePolicy::direct, SessionRouteMode::direct, false},
      {SessionRoutePolicy::tcpPunch, SessionRouteMode::tcpPunch, false},
      {SessionRoutePolicy::relay, SessionRouteMode::relay, false},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so connects[0] is this case's own attempt.
    ViewerFixture f;
    f.launch->start(ViewerFixture::request("123456789", c.policy), *f.model);
    ASSERT_EQ(f.engine->connects.size(), 1u) << rawValue(c.policy);
    EXPECT_EQ(f.engine->connects[0].password, "");
    EXPECT_EQ(f.engine->connects[0].mode, c.mode) << rawValue(c.policy);
    EXPECT_EQ(f.engine->connects[0].automatic, c.automatic) << rawValue(c.policy);
    ASSERT_TRUE(f.launch->request());
    EXPECT_EQ(f.launch->request()->target, "123456789");
    EXPECT_FALSE(f.launch->reconnecting());
  }
}

// The timeline, counted from submit(): the waiting attempt stops at once, the reconnect goes out
// at 400 ms, and reconnecting() stays true until 1400 ms, one second after that connect.
TEST(MacConnectLaunch, SubmitStopsTheWaitingAttemptAndReconnectsWithThePasswordLater) {
  ViewerFixture f;
  f.launch->start(ViewerFixture::request("123456789", SessionRoutePolicy::tcpPunch), *f.model);
  f.negotiating();
  f.launch->submit("secret", false, *f.model);
  EXPECT_EQ(f.engine->stopViewers, 1);
  EXPECT_FALSE(f.model->viewer().state().visible);
  EXPECT_TRUE(f.launch->reconnecting());
  EXPECT_EQ(f.engine->connects.size(), 1u) << "nothing before the delay";

  // 399 ms and then 1 ms pin the delay from both sides: still one connect just before 400 ms, two
  // on reaching it.
  f.advance(399ms);
  EXPECT_EQ(f.engine->connects.size(), 1u);
  f.advance(1ms);
  ASSERT_EQ(f.engine->connects.size(), 2u);
  EXPECT_EQ(f.engine->connects[1].code, "123456789");
  EXPECT_EQ(f.engine->connects[1].password, "secret");
  EXPECT_EQ(f.engine->connects[1].mode, SessionRouteMode::tcpPunch);
  EXPECT_TRUE(f.model->viewer().state().usesPassword);
  EXPECT_TRUE(f.launch->reconnecting()) << "the connecting page bridges the model's start";
  f.advance(999ms);
  EXPECT_TRUE(f.launch->reconnecting());
  f.advance(1ms);
  EXPECT_FALSE(f.launch->reconnecting());
}

TEST(MacConnectLaunch, WithdrawnReconnectsNeverConnect) {
  // Cancel (the cancel buttons, the window closing) within the delay.
  {
    ViewerFixture f;
    f.launch->start(ViewerFixture::request("123456789"), *f.model);
    f.launch->submit("secret", false, *f.model);
    // 200 ms is half of the 400 ms delay, so the reconnect is still waiting when it is withdrawn.
    f.advance(200ms);
    f.launch->cancel();
    EXPECT_FALSE(f.launch->reconnecting());
    // Two seconds outlast both the 400 ms delay and the second that follows it, so a timer left
    // running would have shown itself by now.
    f.advance(2s);
    EXPECT_EQ(f.engine->connects.size(), 1u);
  }
  // A start to another target within the delay: only the new target is connected, without the
  // password typed for the old one.
  {
    ViewerFixture f;
    f.launch->start(ViewerFixture::request("123456789"), *f.model);
    f.launch->submit("secret", false, *f.model);
    f.advance(200ms);
    f.launch->start(ViewerFixture::request("987654321"), *f.model);
    EXPECT_FALSE(f.launch->reconnecting());
    f.advance(2s);
    // Two connects are the original start and the new target. A third would be the old reconnect
    // firing after all.
    ASSERT_EQ(f.engine->connects.size(), 2u);
    EXPECT_EQ(f.engine->connects[1].code, "987654321");
    EXPECT_EQ(f.engine->connects[1].password, "");
    EXPECT_TRUE(f.model->viewer().state().visible) << "the new attempt was not stopped by the old reconnect";
  }
  // A second submit replaces the first: one reconnect, with the newer password.
  {
    ViewerFixture f;
    f.launch->start(ViewerFixture::request("123456789"), *f.model);
    f.launch->submit("first", false, *f.model);
    // The first reconnect would be due 100 ms after the second submit. The delay starts again with
    // that submit, and a total of two connects shows that the earlier one never ran.
    f.advance(300ms);
    f.launch->submit("second", false, *f.model);
    f.advance(2s);
    ASSERT_EQ(f.engine->connects.size(), 2u);
    EXPECT_EQ(f.engine->connects[1].password, "second");
    EXPECT_FALSE(f.launch->reconnecting());
  }
}

// Without an earlier start there is no request to reconnect to, so submit() neither stops a viewer
// nor arms a timer that connects later.
TEST(MacConnectLaunch, SubmitBeforeAnyStartChangesNothing) {
  ViewerFixture f;
  f.launch->submit("secret", false, *f.model);
  f.advance(2s);
  EXPECT_FALSE(f.launch->reconnecting());
  EXPECT_EQ(f.engine->stopViewers, 0);
  EXPECT_TRUE(f.engine->connects.empty());
}

TEST(MacConnectLaunch, AModelGoneBeforeTheReconnectIsNotTouched) {
  ViewerFixture f;
  f.launch->start(ViewerFixture::request("123456789"), *f.model);
  f.launch->submit("secret", false, *f.model);
  bool done = false;
  f.model->registration().shutdown(1.0, [&](bool) { done = true; });
  // The callback writes to the local done by reference, so the test waits for it here, before the
  // model is destroyed.
  ASSERT_TRUE(testing::pumpUntil([&] { return done; }));
  // A copy of the shared pointer keeps the engine's record readable after the model is gone. The
  // launch record outlives the model too, and its timer comes due in the two seconds below.
  auto engine = f.engine;
  f.model.reset();
  f.advance(2s);
  EXPECT_EQ(engine->connects.size(), 1u);
  EXPECT_FALSE(f.launch->reconnecting());
}

// "자동 로그인" on the password page saves the password at the reconnect's first picture; a saved
// device's row then connects with it, and without one the row asks the host like start().
TEST(MacConnectLaunch, ARememberedPasswordIsWhatASavedDevicesRowConnectsWith) {
  ViewerFixture f;
  const auto request = ViewerFixture::request("123456789");
  f.launch->startWithSavedPassword(request, *f.model);
  // The connect may come only after the saved password has been looked up, so it is waited for.
  // After a plain start() the tests check the connect directly.
  ASSERT_TRUE(testing::pumpUntil([&] { return f.engine->connects.size() == 1; }));
  EXPECT_EQ(f.engine->connects[0].password, "") << "nothing saved yet: the host's user is asked";
  EXPECT_EQ(f.launch->request(), request);

  f.negotiating();
  f.launch->submit("secret", true, *f.model);
  f.advance(400ms);
  ASSERT_EQ(f.engine->connects.size(), 2u);
  EXPECT_EQ(f.engine->connects[1].password, "secret");
  // A reference to the live state, not a copy: the checks further down read its new values through
  // the same name.
  const auto& credentials = f.model->peerPasswords().coordinator().state();
  // Connecting with the password is not enough to store it. It stays pending until a frame of this
  // attempt has been presented, which the next three calls bring about.
  EXPECT_TRUE(credentials.savePending);
  f.streaming();
  f.frame();
  // The report names the viewer's current generation, so the picture counts for the attempt now
  // running.
  f.model->viewer().didPresent(f.model->viewer().state().generation);
  // Saving finishes later than the picture, so both flags have to clear before the message is
  // final.
  ASSERT_TRUE(testing::pumpUntil([&] { return !credentials.busy && !credentials.savePending; }));
  EXPECT_EQ(credentials.message, PeerPasswordCoordinator::savedText);
  f.model->viewer().stop();

  f.launch->startWithSavedPassword(request, *f.model);
  ASSERT_TRUE(testing::pumpUntil([&] { return f.engine->connects.size() == 3; }));
  EXPECT_EQ(f.engine->connects[2].password, "secret");
  EXPECT_TRUE(f.model->viewer().state().usesPassword);
  EXPECT_FALSE(credentials.savePending) << "a saved password is not saved again";

  // start() itself never uses it.
  f.model->viewer().stop();
  f.launch->start(request, *f.model);
  ASSERT_EQ(f.engine->connects.size(), 4u);
  // The password is still stored at this point, yet start() sends an empty one; only
  // startWithSavedPassword() looks it up.
  EXPECT_EQ(f.engine->connects[3].password, "");
}

TEST(MacConnectLaunch, SubmitWithAPasswordThatCannotBeRememberedStartsNothing) {
  ViewerFixture f;
  f.launch->start(ViewerFixture::request("123456789"), *f.model);
  f.negotiating();
  // 1025 bytes is one more than the 1024 the error text allows when saving is chosen.
  f.launch->submit(std::string(1025, 'p'), true, *f.model);
  // By 400 ms an accepted submit would have reconnected, so a count still at one means that none
  // was scheduled.
  f.advance(400ms);
  EXPECT_EQ(f.engine->connects.size(), 1u);
  EXPECT_EQ(f.model->registration().state().error,
            "비밀번호 저장을 선택했다면 1~1024바이트 비밀번호를 입력하고 이전 저장소 작업이 끝난 뒤 시도하세요.");
}

}  // namespace
}  // namespace velmora
