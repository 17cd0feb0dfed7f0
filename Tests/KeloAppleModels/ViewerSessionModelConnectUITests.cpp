// Starting an outgoing session from the model: target and code rules, the alias lookup, the guards,
// the frames of the session and its first presented picture, stopping.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/SavedDevicesModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloMacCore/Gateway/ManagedRelayControlling.hpp"
#include "KeloMacCore/Media/AppleDecodedVideoFrame.hpp"
#include "KeloMacCore/Media/PSCViewerTransportError.hpp"
#include "KeloMacCore/Platform/UserDefaults.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

using testing::FakeEngine;
using Phase = OutgoingViewerModel::Phase;

// A base of its own: the model reads its device book from it while it is being built, before any
// member of the fixture exists.
struct SettingsFile {
  // Declared ahead of `defaults`, whose path is built from it. On the way out the order reverses,
  // so the folder outlasts the store that lives in it.
  test::TempDirectory folder;
  UserDefaults defaults{folder.path() / "defaults.json"};
};

// Passes the address of `defaults`, which is valid at that point because SettingsFile is the first
// base. `observation` is off by default, and automatic routing is then refused.
struct Registered : SettingsFile, testing::RegisteredModel {
  explicit Registered(bool observation = false) : RegisteredModel({observation, &defaults}) {}
  // Without a value for `alias` the model decides from the text: "office-pc" is looked up,
  // "123456789" is dialled. True insists on an alias and false on a code.
  void connect(const std::string& target, std::optional<bool> alias = std::nullopt, bool automatic = false,
               SessionRouteMode mode = SessionRouteMode::direct) {
    model->viewer().connectTarget(target, alias, "pw", std::nullopt, mode, automatic);
    flush();
  }

  // Streams with input and a first frame, two host displays.
  void stream(std::uint32_t permissions = 0x01) {
    // Has to be the fixture's first connection, since the session is taken from at(0); after an
    // earlier connect the events below would go to that older session.
    connect("123456789");
    const auto session = engine->connects.at(0).sessionID;
    engine->setup.events.onInputState(session, permissions, true);
    // Leaves `display` at its default, which the model shows as monitor 1 of 2.
    PSCStreamInfo info;
    info.width = info.captureWidth = 1280;
    info.height = info.captureHeight = 720;
    info.displayCount = 2;
    engine->setup.events.onSessionInfo(session, info);
    engine->setup.events.onSessionFrame(session, AppleDecodedVideoFrame{});
    // The frame reaches the model later than the call, so the helper waits for it. Tests can then
    // rely on a picture being there.
    EXPECT_TRUE(testing::pumpUntil([&] { return model->viewer().state().hasFrame; }));
  }
};

TEST(ViewerSessionModelConnect, CodesAreCheckedBeforeAnythingStarts) {
  // `sent` is the code the engine must receive, or empty for a refusal. "123 456 789" and
  // "123-456-789" both become 123456789. Nine digits are not enough in themselves: 012345678
  // starts with a zero, 555666777 is this device, and full-width digits are not accepted as
  // digits.
  struct Case {
    const char* typed;
    std::optional<std::string> sent;
  } cases[] = {
      {"123456789", "123456789"},   {"123 456 789", "123456789"}, {"123-456-789", "123456789"},
      {"012345678", std::nullopt},  {"12345678", std::nullopt},   {"1234567890", std::nullopt},
      {"555666777", std::nullopt},  // this device's own code
      {"１２３４５６７８９", std::nullopt},
  };
  for (const auto& c : cases) {
    Registered r;
    // The explicit false keeps a malformed code from being tried as an alias, so every refusal
    // here is about the code rules.
    r.connect(c.typed, false);
    if (c.sent) {
      ASSERT_EQ(r.engine->connects.size(), 1u) << c.typed;
      EXPECT_EQ(r.engine->connects[0].code, *c.sent);
      // A zero would be indistinguishable from having no session.
      EXPECT_NE(r.engine->connects[0].sessionID, 0u);
      EXPECT_TRUE(r.model->viewer().state().visible);
      EXPECT_EQ(r.model->viewer().state().phase, Phase::negotiating);
    } else {
      EXPECT_TRUE(r.engine->connects.empty()) << c.typed;
      EXPECT_EQ(r.model->registration().state().error, "상대 장치의 올바른 9자리 접속번호를 입력하세요.") << c.typed;
      EXPECT_FALSE(r.model->viewer().state().visible);
    }
    EXPECT_TRUE(r.engine->aliasLookups.empty()) << "codes never go to the gateway";
  }
}

TEST(ViewerSessionModelConnect, AnAliasIsLookedUpAndALateAnswerIsDropped) {
  Registered r;
  // No hint is given; the text is not a code, so it goes to the look-up, and the answer's code is
  // then dialled without the user doing anything more.
  r.connect("office-pc");
  ASSERT_EQ(r.engine->aliasLookups.size(), 1u);
  EXPECT_TRUE(r.model->viewer().state().aliasLoading);
  r.engine->aliasCompletions[0](std::string("123456789"));
  r.flush();
  EXPECT_FALSE(r.model->viewer().state().aliasLoading);
  ASSERT_EQ(r.engine->connects.size(), 1u);
  EXPECT_EQ(r.engine->connects[0].code, "123456789");

  Registered late;
  late.connect("office-pc", true);
  // Cancelling does not stop the answer from arriving, as the completion below shows. The model
  // must recognise it as stale, or a connection the user gave up would start by itself.
  late.model->viewer().cancelAliasLookup();
  EXPECT_EQ(late.engine->cancelledLookups.size(), 1u);
  late.engine->aliasCompletions[0](std::string("123456789"));
  late.flush();
  EXPECT_TRUE(late.engine->connects.empty());

  Registered forced;
  // A code is not a valid alias. The refusal happens before the look-up, so the engine sees
  // nothing of it.
  forced.connect("123456789", true);
  EXPECT_TRUE(forced.engine->aliasLookups.empty());
  EXPECT_EQ(forced.model->registration().state().error,
            "별칭은 공백 없이 UTF-8 2~32바이트로 입력하세요. 접속번호는 사용할 수 없습니다.");
}

TEST(ViewerSessionModelConnect, GuardsRefuseWithTheirTexts) {
  Registered r;
  r.connect("123456789", std::nullopt, /*automatic=*/true);
  EXPECT_EQ(r.model->registration().state().error,
            "이 서버에는 DP 관측점이 설정되지 않았습니다. 다른 경로로 자동 대체하지 않았습니다.");
  EXPECT_TRUE(r.engine->connects.empty());

  // The same automatic request as above; the observation endpoint is the one thing that differs.
  Registered observed(true);
  observed.connect("123456789", std::nullopt, true);
  EXPECT_EQ(observed.engine->connects.size(), 1u) << "with an observation endpoint AUTO may start";
  // The second target is turned away while the first session is up, and that session is left
  // alone: the engine still has its single connect.
  observed.connect("987654321");
  EXPECT_EQ(observed.model->registration().state().error, "현재 연결 또는 별칭 조회를 먼저 종료하세요.");
  EXPECT_EQ(observed.engine->connects.size(), 1u);

  Registered asleep;
  // Sleep blocks new connections even though the registration had been ready just before.
  asleep.model->registration().handleLifecycle(AppleSessionLifecycleEvent::systemSleep);
  asleep.connect("123456789");
  EXPECT_EQ(asleep.model->registration().state().error, "복귀 후 서버 등록을 다시 시도하세요.");
}

TEST(ViewerSessionModelConnect, ARefusedStartHidesTheViewerWithItsText) {
  Registered r;
  // Set before connecting, because the refusal comes from the engine's connect call itself. The
  // model answers with a text of its own in place of the raw error.
  r.engine->connectRefusal = make_error_code(ManagedRelayControlError::notReady);
  r.connect("123456789");
  EXPECT_FALSE(r.model->viewer().state().visible);
  EXPECT_EQ(r.model->registration().state().error, "통합 릴레이를 준비할 수 없습니다. 서버 등록을 다시 시도하세요.");
}

// Delivery and presentation are counted apart: a frame counts as delivered when it arrives and as
// presented when didPresent is called with the current generation.
TEST(ViewerSessionModelConnect, FramesOfTheSessionArriveAndTheFirstPresentedOneSaysConnected) {
  Registered r;
  r.connect("123456789");
  const auto session = r.engine->connects.at(0).sessionID;
  const auto generation = r.model->viewer().state().generation;
  r.engine->setup.events.onSessionFrame(session + 1, AppleDecodedVideoFrame{});
  r.flush();
  EXPECT_FALSE(r.model->viewer().state().hasFrame) << "another session's frame is dropped";
  // The generation is right, but there is no frame yet, so the call must not count.
  r.model->viewer().didPresent(generation);
  EXPECT_EQ(r.model->viewer().drawablePresented(), 0u) << "nothing to present yet";

  int feed = 0;
  // Connected before the frame is sent, so its single signal is not missed.
  QObject::connect(&r.model->viewer().videoFeed(), &ViewerVideoFeed::frameChanged, [&] { ++feed; });
  r.engine->setup.events.onSessionFrame(session, AppleDecodedVideoFrame{});
  ASSERT_TRUE(testing::pumpUntil([&] { return r.model->viewer().state().hasFrame; }));
  EXPECT_EQ(r.model->viewer().deliveredFrames(), 1u);
  EXPECT_EQ(feed, 1);
  // A view may still report a picture from before the last reset; its generation is one too low
  // and it is ignored.
  r.model->viewer().didPresent(generation - 1);
  EXPECT_EQ(r.model->viewer().drawablePresented(), 0u) << "an older generation does not count";
  r.model->viewer().didPresent(generation);
  EXPECT_EQ(r.model->viewer().drawablePresented(), 1u);
  EXPECT_EQ(r.model->registration().state().status, "D · 연결됨");

  // Stopping raises the generation and drops the frame, so whatever is still under way for the old
  // session no longer matches. The target is kept.
  r.model->viewer().stop();
  EXPECT_EQ(r.engine->stopViewers, 1);
  EXPECT_FALSE(r.model->viewer().state().visible);
  EXPECT_FALSE(r.model->viewer().state().hasFrame);
  EXPECT_GT(r.model->viewer().state().generation, generation);
  EXPECT_EQ(r.model->viewer().state().target, "123456789") << "the last target stays shown";
  r.engine->setup.events.onSessionFrame(session, AppleDecodedVideoFrame{});
  r.flush();
  EXPECT_FALSE(r.model->viewer().state().hasFrame) << "a late frame of the stopped session is dropped";
}

TEST(ViewerSessionModelConnect, TheFirstPresentedPictureOfASessionRecordsItsDeviceOnce) {
  Registered r;
  auto& devices = r.model->savedDevices();
  // Asks the book anew at each call, so every check sees its present contents and not an earlier
  // copy.
  auto recents = [&] { return devices.rows(false, ""); };

  // Stopped before its first picture: nothing is recorded.
  r.connect("123456789");
  r.model->viewer().stop();
  EXPECT_TRUE(recents().empty());

  r.connect("123456789", std::nullopt, false, SessionRouteMode::relay);
  // Takes the newest connect, because the one stopped above is still in the engine's list. The
  // generation is read afterwards too, since stopping had raised it.
  const auto session = r.engine->connects.back().sessionID;
  const auto generation = r.model->viewer().state().generation;
  r.engine->setup.events.onSessionFrame(session, AppleDecodedVideoFrame{});
  ASSERT_TRUE(testing::pumpUntil([&] { return r.model->viewer().state().hasFrame; }));
  r.model->viewer().didPresent(generation);
  // The entry holds the gateway together with the code, the time of the model's clock, and the
  // route that was asked for: relay is stored as "R".
  ASSERT_EQ(recents().size(), 1u);
  EXPECT_EQ(recents()[0].address, (SavedDeviceAddress{{"127.0.0.1", 9000}, "123456789"}));
  EXPECT_EQ(recents()[0].lastConnectedAtMillis, r.nowMillis);
  EXPECT_EQ(recents()[0].requestedRoute, "R");
  EXPECT_EQ(recents()[0].codec, "H.264");

  const auto first = r.nowMillis;
  // Moves the clock on by one minute, so that a second recording would show as a changed time.
  r.nowMillis += 60'000;
  r.model->viewer().didPresent(generation);
  EXPECT_EQ(recents()[0].lastConnectedAtMillis, first) << "later pictures record nothing";
  EXPECT_TRUE(r.defaults.string(std::string(DefaultsSavedDevicesPersistence::defaultsKey)).has_value())
      << "the book is in the settings file";
}

TEST(ViewerSessionModelConnect, TheDeviceBookFollowsTheRegistrationsGatewayAndOwnCode) {
  Registered r;
  // A reference held through the whole test: the later checks read the book's current state
  // through it.
  const auto& devices = r.model->savedDevices().state();
  EXPECT_EQ(devices.gateway, (SavedGatewayScope{"127.0.0.1", 9000})) << "scoped when the registration started";
  EXPECT_EQ(devices.ownCode, Registered::kOwnCode);

  // Ending the registration clears the own code but keeps the gateway, so the book still belongs
  // to a server while nothing is registered.
  r.model->registration().disconnect();
  r.flush();
  EXPECT_EQ(devices.ownCode, "") << "not registered: no own code";
  EXPECT_EQ(devices.gateway, (SavedGatewayScope{"127.0.0.1", 9000}));

  // Another gateway: the book moves with it before the new registration is ready.
  const auto first = r.engine;
  r.model->registration().registerGateway("127.0.0.1", 9100);
  // A different engine is the sign that the second registration is under way. It has not reported
  // ready yet, so the gateway is already the new one while the own code is still empty.
  ASSERT_TRUE(testing::pumpUntil([&] { return r.engine != first; }));
  EXPECT_EQ(devices.gateway, (SavedGatewayScope{"127.0.0.1", 9100}));
  EXPECT_EQ(devices.ownCode, "");
  r.report(KeloDirectViewerState::ready("111222333"));
  EXPECT_EQ(devices.ownCode, "111222333");

  // A picture of a session on the new gateway is recorded under it.
  r.connect("123456789");
  const auto generation = r.model->viewer().state().generation;
  r.engine->setup.events.onSessionFrame(r.engine->connects.back().sessionID, AppleDecodedVideoFrame{});
  ASSERT_TRUE(testing::pumpUntil([&] { return r.model->viewer().state().hasFrame; }));
  r.model->viewer().didPresent(generation);
  ASSERT_EQ(r.model->savedDevices().rows(false, "").size(), 1u);
  EXPECT_EQ(r.model->savedDevices().rows(false, "")[0].address.gateway, (SavedGatewayScope{"127.0.0.1", 9100}));
}

// The host's description is foreign text and is cleaned before it is shown; sizes and display
// numbers are taken from the same report.
TEST(ViewerSessionModelConnect, StreamInfoFromThePeerIsShownCleaned) {
  Registered r;
  r.connect("123456789");
  PSCStreamInfo info;
  info.width = 1920;
  info.height = 1080;
  // Larger than the stream on purpose: the description shows the 1920 × 1080 that is sent, while
  // captureSize keeps the 3840 × 2160 of the host's screen.
  info.captureWidth = 3840;
  info.captureHeight = 2160;
  // Counted from zero, so display 1 of 3 is shown as 2/3.
  info.display = 1;
  info.displayCount = 3;
  // U+202E reverses the direction of the text after it, and the line break would split the line.
  // Both are removed and "libx264" remains.
  info.encoder = "libx264\u202E\n";
  r.engine->setup.events.onSessionInfo(r.engine->connects.at(0).sessionID, info);
  r.flush();
  EXPECT_EQ(r.model->viewer().state().streamDescription, "1920 × 1080 · libx264");
  EXPECT_EQ(r.model->viewer().state().captureSize, QSize(3840, 2160));
  EXPECT_EQ(r.model->viewer().state().remoteDisplayIndex, 1);
  EXPECT_EQ(r.model->viewer().state().remoteDisplayCount, 3);
  EXPECT_EQ(r.model->viewer().state().displayMessage, "모니터 2/3");

  info.encoder = "\u202E";
  r.engine->setup.events.onSessionInfo(r.engine->connects.at(0).sessionID, info);
  r.flush();
  EXPECT_EQ(r.model->viewer().state().streamDescription, "1920 × 1080")
      << "nothing left of the encoder's name, no separator";
}

TEST(ViewerSessionModelInput, InputGoesOnlyToTheCurrentStreamingSession) {
  Registered r;
  r.stream();
  const auto generation = r.model->viewer().state().generation;
  r.model->viewer().sendInput({}, generation);
  r.model->viewer().sendInput({ViewerInputEvent::pointer(1, 2)}, generation - 1);
  EXPECT_TRUE(r.engine->inputs.empty()) << "an empty batch or an old generation sends nothing";
  // The engine counts events, not batches: one call with two movements gives two inputs.
  r.model->viewer().sendInput({ViewerInputEvent::pointer(1, 2), ViewerInputEvent::pointer(1, 3)}, generation);
  EXPECT_EQ(r.engine->inputs.size(), 2u);
  // The session keeps running and the generation stays valid; it is the inactive user alone that
  // holds the input back.
  r.model->registration().handleLifecycle(AppleSessionLifecycleEvent::inputInactive);
  r.model->viewer().sendInput({ViewerInputEvent::pointer(1, 4)}, generation);
  EXPECT_EQ(r.engine->inputs.size(), 2u) << "not while another application has the keyboard";
}

// A full queue means input has already been lost, so the session is ended. The other error shows a
// message and leaves the session running.
TEST(ViewerSessionModelInput, OnlyAFullInputQueueEndsTheSession) {
  struct Case {
    PSCViewerTransportError error;
    bool ends;
  } cases[] = {{PSCViewerTransportError::queueLimit, true}, {PSCViewerTransportError::notStreaming, false}};
  for (const auto& c : cases) {
    Registered r;
    r.stream();
    r.engine->inputRefusal = make_error_code(c.error);
    r.model->viewer().sendInput({ViewerInputEvent::pointer(1, 2)}, r.model->viewer().state().generation);
    r.flush();
    EXPECT_EQ(r.model->viewer().state().inputError, "입력을 전송하지 못했습니다. 상대 권한과 연결 상태를 확인하세요.");
    // Visible and `ends` must be opposites: with queueLimit the viewer is gone and was stopped
    // once, with notStreaming it stays and no stop is sent.
    EXPECT_EQ(!r.model->viewer().state().visible, c.ends);
    EXPECT_EQ(r.engine->stopViewers, c.ends ? 1 : 0);
    if (c.ends) {
      EXPECT_EQ(r.model->registration().state().error,
                "입력 대기열 한도를 초과해 원격 연결을 종료했습니다. 다시 연결하세요.");
    }
  }
}

TEST(ViewerSessionModelInput, InputMethodAnswersAndTheirNotices) {
  // Each row is one answer of the host. Action 7 with status 0 turns HW on and 6 with 0 gives SW.
  // A 7 with another status stays on SW: 1167 and 5 have texts of their own, and 31 gets the
  // general one.
  struct Case {
    std::uint32_t action;
    std::uint32_t status;
    bool hw;
    const char* notice;
  } cases[] = {
      {7, 0, true, "HW — 하드웨어(HID) 입력으로 원격 PC를 제어합니다"},
      {6, 0, false, "SW — 소프트웨어 입력으로 원격 PC를 제어합니다"},
      {7, 1167, false, "원격 PC에 HW 입력 장치가 없어 SW 로 유지합니다"},
      {7, 5, false, "원격 PC가 입력방식 변경을 지원하지 않거나 제어 권한이 없습니다 (SW 유지)"},
      {7, 31, false, "입력방식을 바꾸지 못했습니다 (SW 유지)"},
  };
  for (const auto& c : cases) {
    Registered r;
    r.stream();
    r.model->viewer().requestInputBackend(true);
    // Pending lasts until an answer or the timeout, whichever comes first.
    EXPECT_TRUE(r.model->viewer().state().inputHWPending);
    r.engine->setup.events.onHostResult(c.action, c.status);
    r.flush();
    EXPECT_EQ(r.model->viewer().state().inputHW, c.hw) << c.action << "/" << c.status;
    EXPECT_EQ(r.model->viewer().state().inputBackendNotice, QString::fromUtf8(c.notice));
    // The same 4000 ms that make the silent host below time out. If the timer were still running,
    // its text would replace the answer's notice.
    r.advance(std::chrono::milliseconds(4000));
    EXPECT_EQ(r.model->viewer().state().inputBackendNotice, QString::fromUtf8(c.notice))
        << "the answer voided the timeout";
  }

  Registered silent;
  silent.stream();
  silent.model->viewer().requestInputBackend(true);
  // No answer was given, so the wait ends by itself and the model falls back to SW with a notice
  // of its own.
  silent.advance(std::chrono::milliseconds(4000));
  EXPECT_FALSE(silent.model->viewer().state().inputHWPending);
  EXPECT_EQ(silent.model->viewer().state().inputBackendNotice, "원격 PC가 입력방식 변경에 응답하지 않아 SW 로 유지합니다");
  // A result for action 8 is not an answer to the input request, so the notice stays as it was.
  silent.engine->setup.events.onHostResult(8, 0);
  silent.flush();
  EXPECT_EQ(silent.model->viewer().state().inputBackendNotice, "원격 PC가 입력방식 변경에 응답하지 않아 SW 로 유지합니다");

  Registered preferred;
  // Differs from requestInputBackend in that the wish is remembered: the attempt fails now, but
  // the next session that gets input rights asks for it again without the user.
  preferred.model->viewer().setInputBackend(true);  // no session yet: stored, refused with its notice
  EXPECT_EQ(preferred.model->viewer().state().inputBackendNotice, "원격 제어 권한이 있을 때 입력방식을 바꿀 수 있습니다");
  EXPECT_TRUE(preferred.model->viewer().inputHWPreferred());
  preferred.stream();
  EXPECT_EQ(preferred.engine->backendRequests, std::vector<bool>{true}) << "the preference applies once per session";
}

// Switching the host's display needs a shown picture, this user at the keyboard and an index the
// host named; the request's outcome comes with the host's next stream information.
TEST(ViewerSessionModelDisplays, SelectingADisplayNeedsAPictureAndAKnownIndex) {
  // One text serves all the refusals before a request is sent: no picture, an unknown index and an
  // absent user.
  constexpr const char* kCheck = "화면 연결과 모니터 정보를 확인한 뒤 다시 선택하세요.";
  Registered before;
  before.connect("123456789");
  before.model->viewer().selectDisplay(0);
  EXPECT_EQ(before.model->viewer().state().displayMessage, kCheck) << "no picture yet";

  Registered s;
  s.stream();
  EXPECT_EQ(s.model->viewer().state().displayMessage, "모니터 1/2");
  // With two displays the valid indexes are 0 and 1, so 2 is the first one too high and -1 the
  // first too low.
  for (int index : {2, -1}) {
    s.model->viewer().selectDisplay(index);
    EXPECT_EQ(s.model->viewer().state().displayMessage, kCheck) << index;
  }
  s.model->registration().handleLifecycle(AppleSessionLifecycleEvent::inputInactive);
  s.model->viewer().selectDisplay(1);
  EXPECT_EQ(s.model->viewer().state().displayMessage, kCheck) << "this user is not at the keyboard";
  s.model->registration().handleLifecycle(AppleSessionLifecycleEvent::inputActive);
  // The three refused choices on this session left no trace in the engine.
  EXPECT_TRUE(s.engine->displayRequests.empty());

  // What a view holds down on the old display is let go before the switch is asked for.
  QObject holder;
  // Notes how many display requests had been sent at the moment of each release. A single 0
  // therefore means one release, made before the switch was asked for.
  std::vector<std::size_t> releasedBefore;
  // Registered under the current generation, which ties the release to the session now shown.
  ASSERT_TRUE(s.model->viewer().inputReleases().registerOwner(
      &holder, s.model->viewer().state().generation,
      [&](QObject&) { releasedBefore.push_back(s.engine->displayRequests.size()); }));
  s.model->viewer().selectDisplay(1);
  EXPECT_EQ(s.model->viewer().state().displayMessage, "모니터 2 전환 요청 중…");
  EXPECT_EQ(s.engine->displayRequests, std::vector<int>{1});
  EXPECT_EQ(releasedBefore, std::vector<std::size_t>{0});

  // The same error that ends the session when input is refused. For a display switch it leads to a
  // message and nothing more.
  s.engine->displayRefusal = make_error_code(PSCViewerTransportError::queueLimit);
  s.model->viewer().selectDisplay(0);
  s.flush();
  EXPECT_EQ(s.model->viewer().state().displayMessage, "모니터 전환 요청을 보내지 못했습니다. 다시 선택하세요.");
  EXPECT_TRUE(s.model->viewer().state().visible) << "a failed switch keeps the session on its display";

  // Index, count and message go back to empty, so the next session does not start with the
  // displays of this host.
  s.model->viewer().stop();
  EXPECT_EQ(s.model->viewer().state().remoteDisplayIndex, 0);
  EXPECT_EQ(s.model->viewer().state().remoteDisplayCount, 0);
  EXPECT_TRUE(s.model->viewer().state().displayMessage.isEmpty());
}

TEST(ViewerSessionModelDisplays, AudioIsSwitchedOnOnlyBehindAPictureAndResetWhenTheViewerClears) {
  Registered r;
  r.connect("123456789");
  // A copy of the state before the attempt, to show that the refusal changes no part of it and not
  // just the switch.
  const auto unchanged = r.model->viewer().state().audio;
  EXPECT_FALSE(r.model->viewer().setAudioEnabled(true)) << "no picture yet";
  EXPECT_EQ(r.model->viewer().state().audio, unchanged);
  EXPECT_FALSE(r.engine->audioEnabled);

  Registered s;
  s.stream();
  s.engine->audio.playedFrames = 960;
  EXPECT_TRUE(s.model->viewer().setAudioEnabled(true));
  EXPECT_TRUE(s.model->viewer().state().audio.enabled);
  EXPECT_EQ(s.model->viewer().state().audio.playedFrames, 960u) << "the engine's snapshot is published";
  // The engine's counter moves on without telling the model; refreshAudio fetches the new
  // snapshot.
  s.engine->audio.playedFrames = 1920;
  s.model->viewer().refreshAudio();
  EXPECT_EQ(s.model->viewer().state().audio.playedFrames, 1920u);

  s.engine->audioAvailable = false;
  // Switching off works even when the host has withdrawn audio; it is switching on that needs its
  // consent.
  EXPECT_TRUE(s.model->viewer().setAudioEnabled(false));
  EXPECT_FALSE(s.model->viewer().setAudioEnabled(true)) << "the host does not allow audio";
  EXPECT_FALSE(s.model->viewer().state().audio.enabled);

  s.engine->audioAvailable = true;
  // Audio has to be on again here, or the check that stopping turns it off would prove nothing.
  ASSERT_TRUE(s.model->viewer().setAudioEnabled(true));
  s.model->viewer().stop();
  EXPECT_FALSE(s.engine->audioEnabled) << "the engine's audio goes with the viewer";
  EXPECT_EQ(s.model->viewer().state().audio, KeloAudioSnapshot{});
}

}  // namespace
}  // namespace velmora
