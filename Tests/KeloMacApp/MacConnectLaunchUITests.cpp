// The viewer's launch record: connecting without a password, the password reconnect it owns, and
// what withdraws that reconnect.
#include <gtest/gtest.h>

#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloMacApp/ViewerWindowTestSupport.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ViewerFixture;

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

TEST(MacConnectLaunch, SubmitStopsTheWaitingAttemptAndReconnectsWithThePasswordLater) {
  ViewerFixture f;
  f.launch->start(ViewerFixture::request("123456789", SessionRoutePolicy::tcpPunch), *f.model);
  f.negotiating();
  f.launch->submit("secret", *f.model);
  EXPECT_EQ(f.engine->stopViewers, 1);
  EXPECT_FALSE(f.model->viewer().state().visible);
  EXPECT_TRUE(f.launch->reconnecting());
  EXPECT_EQ(f.engine->connects.size(), 1u) << "nothing before the delay";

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
    f.launch->submit("secret", *f.model);
    f.advance(200ms);
    f.launch->cancel();
    EXPECT_FALSE(f.launch->reconnecting());
    f.advance(2s);
    EXPECT_EQ(f.engine->connects.size(), 1u);
  }
  // A start to another target within the delay: only the new target is connected, without the
  // password typed for the old one.
  {
    ViewerFixture f;
    f.launch->start(ViewerFixture::request("123456789"), *f.model);
    f.launch->submit("secret", *f.model);
    f.advance(200ms);
    f.launch->start(ViewerFixture::request("987654321"), *f.model);
    EXPECT_FALSE(f.launch->reconnecting());
    f.advance(2s);
    ASSERT_EQ(f.engine->connects.size(), 2u);
    EXPECT_EQ(f.engine->connects[1].code, "987654321");
    EXPECT_EQ(f.engine->connects[1].password, "");
    EXPECT_TRUE(f.model->viewer().state().visible) << "the new attempt was not stopped by the old reconnect";
  }
  // A second submit replaces the first: one reconnect, with the newer password.
  {
    ViewerFixture f;
    f.launch->start(ViewerFixture::request("123456789"), *f.model);
    f.launch->submit("first", *f.model);
    f.advance(300ms);
    f.launch->submit("second", *f.model);
    f.advance(2s);
    ASSERT_EQ(f.engine->connects.size(), 2u);
    EXPECT_EQ(f.engine->connects[1].password, "second");
    EXPECT_FALSE(f.launch->reconnecting());
  }
}

TEST(MacConnectLaunch, SubmitBeforeAnyStartChangesNothing) {
  ViewerFixture f;
  f.launch->submit("secret", *f.model);
  f.advance(2s);
  EXPECT_FALSE(f.launch->reconnecting());
  EXPECT_EQ(f.engine->stopViewers, 0);
  EXPECT_TRUE(f.engine->connects.empty());
}

TEST(MacConnectLaunch, AModelGoneBeforeTheReconnectIsNotTouched) {
  ViewerFixture f;
  f.launch->start(ViewerFixture::request("123456789"), *f.model);
  f.launch->submit("secret", *f.model);
  bool done = false;
  f.model->registration().shutdown(1.0, [&](bool) { done = true; });
  ASSERT_TRUE(testing::pumpUntil([&] { return done; }));
  auto engine = f.engine;
  f.model.reset();
  f.advance(2s);
  EXPECT_EQ(engine->connects.size(), 1u);
  EXPECT_FALSE(f.launch->reconnecting());
}

}  // namespace
}  // namespace velmora
