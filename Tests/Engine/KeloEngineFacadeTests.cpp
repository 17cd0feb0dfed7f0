// The facade's snapshots: what the application reads from the engine's reports, the verification
// codes they carry and what command completions mean.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Clipboard/PSCFileClipboard.hpp"
#include "KeloMacCore/Engine/KeloDirectEngineFacade.hpp"
#include "KeloMacCore/Gateway/ManagedRelayControlling.hpp"
#include "KeloMacCore/Media/PSCViewerTransportError.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Support/ManualClock.hpp"

namespace velmora {
namespace {

using Object = JSONValue::Object;

// Both codes are nine-digit numbers here, while the states hold such codes as text. That is why
// the negotiating state below spells the host's as "555666777".
constexpr std::uint32_t kViewerCode = 123456789;
constexpr std::uint32_t kHostCode = 555666777;

// A finished key agreement between a viewer store and a host store; returns the shared code.
std::string agree(SessionE2EStore& viewer, SessionE2EStore& host, std::uint32_t session) {
  // The two stores exchange nothing but this object and the ack below, so whatever one side
  // contributes to the agreement has to travel in them. That is why the same mutable object goes
  // through offer and then accept, in that order, and must not be rebuilt in between.
  Object fields{{"kind", "session.init"},
                {"sessionId", static_cast<std::int64_t>(session)},
                {"srcUniqueId", static_cast<std::int64_t>(kViewerCode)},
                {"destUniqueId", static_cast<std::int64_t>(kHostCode)},
                {"passwordHash", "legacy"},
                {"mode", "D"}};
  EXPECT_TRUE(viewer.offer(fields, kViewerCode).has_value());
  EXPECT_TRUE(host.accept(fields, kHostCode, {}).has_value());
  // The ack travels the other way, so source and destination are swapped relative to the init. The
  // host has to fill it in before the viewer finishes with it.
  Object ack{{"kind", "session.init.ack"},
             {"sessionId", static_cast<std::int64_t>(session)},
             {"srcUniqueId", static_cast<std::int64_t>(kHostCode)},
             {"destUniqueId", static_cast<std::int64_t>(kViewerCode)}};
  EXPECT_TRUE(host.ack(ack).has_value());
  EXPECT_TRUE(viewer.finish(ack).has_value());
  // The flag tells the store which side is asking: false for the viewer, true for the host. Both
  // must arrive at the same six characters. The checks in this helper are EXPECT because ASSERT
  // cannot be used in a function that returns a value, so a failed step still runs on to the
  // return.
  const auto code = viewer.verificationCode(session, false);
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(host.verificationCode(session, true), code);
  return code;
}

// Reports turned into snapshots against a store of the test's own; records every snapshot.
struct Reports {
  // The callbacks and the store lookup capture this, so a Reports must stay where it was built; a
  // copy or a moved object would still record into the old one.
  Reports() {
    KeloEngineFacade::Events events;
    events.onState = [this](const KeloEngineState& s) { states.push_back(s); };
    events.onInputGrant = [this](const KeloInputGrant& g) { grants.push_back(g); };
    events.onIncoming = [this](const KeloIncomingSnapshot& s) { incoming.push_back(s); };
    events.onInputBackend = [this](const KeloInputBackendAnswer& a) { answers.push_back(a); };
    events.onStreamInfo = [this](std::uint32_t session, const KeloStreamInfo& info) {
      infos.emplace_back(session, info);
    };
    // The answer is given at once and is always yes, so a test can check right after the call that
    // it came back to whoever reported the recovery.
    events.onRecovery = [this](const KeloRecovery& r, std::function<void(bool)> answer) {
      recoveries.push_back(r);
      answer(true);
    };
    events.onFileClipboardState = [this](const KeloFileClipboardState& s) { exchanges.push_back(s); };
    // The explicit reference return type matters: without it the lambda would return a copy of the
    // store. The lookup lets a test add agreements to the store after construction and still have
    // them found.
    reports = KeloEngineReports::translating(events, [this]() -> SessionE2EStore& { return store; });
  }

  // Stands for the local side, whichever role the test needs: the viewer in the connecting test,
  // the host in the tests of incoming requests.
  SessionE2EStore store;
  KeloEngineReports reports;
  std::vector<KeloEngineState> states;
  std::vector<KeloInputGrant> grants;
  std::vector<KeloIncomingSnapshot> incoming;
  std::vector<KeloInputBackendAnswer> answers;
  std::vector<std::pair<std::uint32_t, KeloStreamInfo>> infos;
  std::vector<KeloRecovery> recoveries;
  std::vector<KeloFileClipboardState> exchanges;
};

// Only the session varies between prompts. The id is random, so two prompts for the same session
// still differ and a test that compares states has to keep the one it made.
KeloIncomingPrompt prompt(std::uint32_t session) {
  KeloIncomingPrompt p;
  p.id = *UUID::random();
  p.sessionID = session;
  p.viewerCode = kViewerCode;
  p.hostCode = kHostCode;
  return p;
}

TEST(KeloEngineFacade, AConnectingSessionCarriesTheCodeOfTheSessionNegotiatedLast) {
  Reports r;
  SessionE2EStore host;
  // Both agreements are complete before the first report, so the store knows 41 and 42 throughout.
  // The code shown must therefore follow the session the reports named last, not the newest
  // agreement in the store.
  const auto first = agree(r.store, host, 41);
  const auto second = agree(r.store, host, 42);
  ASSERT_NE(first, second);

  r.reports.onState(KeloDirectViewerState::connecting("10.0.0.2", 5000));
  r.reports.onState(KeloDirectViewerState::negotiating("555666777", 41));
  // The same connecting state as the first one, with a different result: it names no session
  // itself, so the 41 remembered from the negotiating state supplies both the session and the
  // code.
  r.reports.onState(KeloDirectViewerState::connecting("10.0.0.2", 5000));
  // A recovery moves the viewer to its new session.
  KeloViewerRecovery recovery;
  recovery.previousSessionID = 41;
  recovery.sessionID = 42;
  recovery.mode = SessionRouteMode::relay;
  r.reports.onState(KeloDirectViewerState::recovering(recovery));
  r.reports.onState(KeloDirectViewerState::connecting("10.0.0.3", 5001));

  // One snapshot for each report, in order, so the indexes below match the calls above: 0, 2 and 4
  // are the connecting states, 1 is negotiating and 3 is the recovery. ASSERT stops the test
  // before a missing element is read.
  ASSERT_EQ(r.states.size(), 5u);
  EXPECT_EQ(r.states[0].verificationCode, "") << "no session negotiated yet";
  EXPECT_EQ(r.states[1].kind, KeloEngineState::Case::negotiating);
  EXPECT_EQ(r.states[1].sessionID, 41u);
  EXPECT_EQ(r.states[1].verificationCode, "") << "only a connecting state carries the code";
  EXPECT_EQ(r.states[2].sessionID, 41u);
  EXPECT_EQ(r.states[2].verificationCode, first);
  ASSERT_TRUE(r.states[3].recovery);
  EXPECT_EQ(r.states[3].recovery->sessionID, 42u);
  EXPECT_EQ(r.states[3].recovery->mode, SessionRouteMode::relay);
  EXPECT_EQ(r.states[4].verificationCode, second);
}

TEST(KeloEngineFacade, StreamingCarriesThePictureSizesAndOtherCasesTheirText) {
  Reports r;
  PSCTCPWire::Welcome welcome;
  welcome.width = 1280;
  welcome.height = 720;
  welcome.captureWidth = 2560;
  welcome.captureHeight = 1440;
  r.reports.onState(KeloDirectViewerState::streaming(welcome));
  r.reports.onState(KeloDirectViewerState::failed("gateway_closed"));
  r.reports.onState(KeloDirectViewerState::ready("987654321"));
  ASSERT_EQ(r.states.size(), 3u);
  // The picture size comes first and the capture size second. All four numbers differ, so a
  // swapped pair would show.
  EXPECT_EQ(r.states[0].stream, (KeloStreamSize{1280, 720, 2560, 1440}));
  EXPECT_EQ(r.states[1].kind, KeloEngineState::Case::failed);
  EXPECT_EQ(r.states[1].text, "gateway_closed");
  EXPECT_FALSE(r.states[1].stream);
  EXPECT_EQ(r.states[2].kind, KeloEngineState::Case::ready);
  EXPECT_EQ(r.states[2].text, "987654321");
}

TEST(KeloEngineFacade, PermissionBitsBecomeTheGrantsTheyStandFor) {
  struct Case {
    std::uint32_t bits;
    KeloInputGrant grant;
  };
  // The 7 is the session and the last flag is the third argument, both passed through unchanged.
  // Bits 0x01, 0x02 and 0x10 each set one grant, and 0x13 is all three together. 0x04 must set
  // none, so an unrelated bit cannot turn into a grant.
  for (const auto& c : {Case{0x00, {7, false, false, false, true}}, Case{0x01, {7, true, false, false, true}},
                        Case{0x02, {7, false, true, false, true}}, Case{0x10, {7, false, false, true, true}},
                        Case{0x04, {7, false, false, false, true}}, Case{0x13, {7, true, true, true, true}}}) {
    Reports r;
    r.reports.onInputState(7, c.bits, true);
    ASSERT_EQ(r.grants.size(), 1u);
    EXPECT_EQ(r.grants[0], c.grant) << c.bits;
  }
}

TEST(KeloEngineFacade, OnlyInputBackendActionsAreAnsweredAndTheirStatusesNamed) {
  using Outcome = KeloInputBackendAnswer::Outcome;
  struct Case {
    std::uint32_t action;
    std::uint32_t status;
    std::optional<KeloInputBackendAnswer> answer;
  };
  // Action 7 gives an answer with true and action 6 one with false. Status 0 means switched, 1167
  // and 5 have outcomes of their own, and 31 shows an error without one becoming failed. Actions 8
  // and 1 succeed too but must produce no answer at all.
  for (const auto& c : {Case{7, 0, KeloInputBackendAnswer{true, Outcome::switched}},
                        Case{6, 0, KeloInputBackendAnswer{false, Outcome::switched}},
                        Case{7, 1167, KeloInputBackendAnswer{true, Outcome::noDevice}},
                        Case{7, 5, KeloInputBackendAnswer{true, Outcome::unsupported}},
                        Case{6, 31, KeloInputBackendAnswer{false, Outcome::failed}},
                        Case{8, 0, std::nullopt}, Case{1, 0, std::nullopt}}) {
    // A new recorder for each case keeps the answers of earlier cases out of the count.
    Reports r;
    r.reports.onHostResult(c.action, c.status);
    if (c.answer) {
      ASSERT_EQ(r.answers.size(), 1u) << c.action;
      EXPECT_EQ(r.answers[0], *c.answer) << c.action << "/" << c.status;
    } else {
      EXPECT_TRUE(r.answers.empty()) << c.action;
    }
  }
}

TEST(KeloEngineFacade, AnIncomingRequestCarriesItsOwnCodeUntilItEnds) {
  Reports r;
  SessionE2EStore viewer;
  // The local store takes the host's part here, so the code checked below is the one the host side
  // reads out.
  const auto code = agree(viewer, r.store, 51);
  const auto request = prompt(51);
  r.reports.onIncomingState(KeloIncomingState::awaitingApproval(request));
  r.reports.onIncomingState(KeloIncomingState::listening(request));
  r.reports.onIncomingState(KeloIncomingState::ended(KeloIncomingFailure::rejected));
  // A new request after the ended one, for a session the store has no agreement for. It must not
  // inherit the code of 51.
  r.reports.onIncomingState(KeloIncomingState::awaitingApproval(prompt(52)));
  ASSERT_EQ(r.incoming.size(), 4u);
  EXPECT_EQ(r.incoming[0].state, KeloIncomingState::awaitingApproval(request));
  EXPECT_EQ(r.incoming[0].verificationCode, code);
  EXPECT_EQ(r.incoming[1].verificationCode, code);
  EXPECT_EQ(r.incoming[2].verificationCode, "");
  EXPECT_EQ(r.incoming[3].verificationCode, "") << "a session without an agreement has no code";
}

TEST(KeloEngineFacade, ABrowserRequestCarriesTheCodeItCameWith) {
  Reports r;
  SessionE2EStore viewer;
  // Gives the store a code for session 61, so the test can tell a browser's code from a fallback
  // to the store. The empty browser code is the telling case: it must stay empty although the
  // store could supply one.
  agree(viewer, r.store, 61);
  auto state = KeloIncomingState::awaitingApproval(prompt(61));
  for (const std::string browserCode : {"204816", ""}) {
    state.browser = KeloIncomingBrowser{browserCode, !browserCode.empty()};
    r.reports.onIncomingState(state);
    EXPECT_EQ(r.incoming.back().verificationCode, browserCode) << "never the session store's";
  }
}

TEST(KeloEngineFacade, StreamInfoAndRecoveryKeepWhatTheApplicationShows) {
  Reports r;
  PSCStreamInfo info;
  info.width = 1920;
  info.height = 1080;
  info.captureWidth = 3840;
  info.captureHeight = 2160;
  info.display = 1;
  info.displayCount = 2;
  info.encoder = "libx264";
  r.reports.onSessionInfo(9, info);
  ASSERT_EQ(r.infos.size(), 1u);
  EXPECT_EQ(r.infos[0].first, 9u);
  EXPECT_EQ(r.infos[0].second, (KeloStreamInfo{1920, 1080, 3840, 2160, 1, 2, "libx264"}));

  KeloViewerRecovery recovery;
  recovery.owner = *UUID::random();
  recovery.previousSessionID = 9;
  recovery.sessionID = 10;
  recovery.clipboardContext = *UUID::random();
  PSCFileTreeFinalization unconfirmed;
  unconfirmed.id = *UUID::random();
  unconfirmed.sessionID = 9;
  unconfirmed.status = PSCFileTreeFinalization::Status::stopped;
  recovery.fileFinalization = std::make_shared<const PSCFileTreeFinalization>(unconfirmed);
  // Empty until the callback runs, which separates an answer that never came from an answer of no.
  std::optional<bool> answered;
  r.reports.onRecovery(recovery, [&](bool proceed) { answered = proceed; });
  ASSERT_EQ(r.recoveries.size(), 1u);
  // The mode was never set on the recovery, so direct is its default. The finalization goes in
  // behind a shared pointer and is compared here by value.
  EXPECT_EQ(r.recoveries[0], (KeloRecovery{recovery.owner, 9, 10, SessionRouteMode::direct, recovery.clipboardContext,
                                           unconfirmed}));
  EXPECT_EQ(answered, true) << "the application's answer reaches the engine";

  // A session that ends without recovering hands over its record with the state that says so.
  r.states.clear();
  auto ended = KeloDirectViewerState::ended("viewer_closed");
  ended.fileFinalization = recovery.fileFinalization;
  r.reports.onState(ended);
  ASSERT_EQ(r.states.size(), 1u);
  EXPECT_EQ(r.states[0].fileFinalization, unconfirmed);
}

// A fixed field of 520 bytes, padded with zeros: "/home/b/a.txt" fills 13 and leaves 507. The copy
// does not check the length, so the text must fit.
Bytes pathField(std::string_view text) {
  Bytes out(520, 0);
  std::copy(text.begin(), text.end(), out.begin());
  return out;
}

// The file clipboard's snapshots carry the peer's offer and target as the application shows them,
// and what stands behind them follows the engine's own objects: used, expired or stopped there is
// unavailable here, whichever snapshot the application still holds.
TEST(KeloEngineFacade, FileClipboardSnapshotsFollowTheEnginesOffersAndTargets) {
  using Phase = KeloFileClipboardState::Phase;
  Reports r;
  // The clock and the recorder are declared before the machine, so they are destroyed after it and
  // outlive the pointer and the callback it was given.
  ManualClock clock;
  PSCFileClipboard::Timing timing;
  timing.clock = &clock;
  timing.tick = std::chrono::hours(1);  // expiry is driven by hand
  const auto context = *UUID::random();
  auto machine = *PSCFileClipboard::make(31, context, r.reports.onFileClipboardState, timing);
  machine->setReady(31);
  machine->setPermission(PSCFileClipboard::clipboardBit | PSCFileClipboard::filesBit);

  ByteWriter intent;
  // The header's 2 matches the two entries that follow, and its 20 equals the sum of their 10s. In
  // each entry the leading byte decides the folder flag, 1 for Photos and 0 for a.txt, and the
  // application sees only the last part of the path.
  intent.u64(7).u32(2).u64(20).u32(0);
  intent.u8(1).bytes(Bytes(7, 0)).u64(10).bytes(pathField("/home/b/Photos"));
  intent.u8(0).bytes(Bytes(7, 0)).u64(10).bytes(pathField("/home/b/a.txt"));
  machine->receiveIntent(intent.take());
  ASSERT_FALSE(r.exchanges.empty());
  // A copy, since later snapshots grow the vector and would invalidate a reference. It also plays
  // the application that keeps an old snapshot.
  const auto offered = r.exchanges.back();
  EXPECT_EQ(offered.phase, Phase::offered);
  EXPECT_EQ(offered.context, context);
  ASSERT_TRUE(offered.offer);
  EXPECT_EQ(offered.offer->items,
            (std::vector<KeloFileClipboardItem>{{"Photos", true}, {"a.txt", false}}));
  EXPECT_TRUE(offered.offer->available());

  auto query = *machine->beginQuery();
  // The target carries the id that beginQuery returned, which ties it to that query.
  machine->receiveTarget(ByteWriter().u64(query.id).u8(0).u8(1).u16(0).bytes(pathField("/home/b/Desktop")).take());
  const auto ready = r.exchanges.back();
  EXPECT_EQ(ready.phase, Phase::targetReady);
  ASSERT_TRUE(ready.target);
  EXPECT_EQ(ready.target->id, query.id);
  EXPECT_EQ(ready.target->path, "/home/b/Desktop");
  EXPECT_EQ(ready.queryID, query.id);
  EXPECT_TRUE(ready.target->available());
  EXPECT_EQ(ready.owner->identity(), offered.owner->identity()) << "one exchange";
  // Only beginQuery and receiveTarget ran between the two snapshots, and together they move the
  // sequence on by two.
  EXPECT_EQ(ready.sequence, offered.sequence + 2);

  // The tick is an hour, so the held target has to notice the expiry by reading the clock when
  // asked. Exactly 10 s already counts as expired, and the offer is not affected.
  clock.advance(std::chrono::seconds(10));
  EXPECT_FALSE(ready.target->available()) << "its 10 s passed";
  EXPECT_TRUE(offered.offer->available());
  machine->stop();
  EXPECT_FALSE(offered.ownerValid());
  EXPECT_FALSE(offered.offer->available());
  EXPECT_EQ(r.exchanges.back().phase, Phase::stopped);
}

TEST(KeloEngineFacade, CompletionErrorsMeanWhatTheApplicationActsOn) {
  EXPECT_EQ(commandResultOf({}), KeloCommandResult::done);
  // Two errors of the same type give different results here and again below, so the particular
  // error decides and not merely where it came from. Errors without a meaning of their own become
  // failed.
  EXPECT_EQ(commandResultOf(make_error_code(ManagedRelayControlError::notReady)), KeloCommandResult::relayNotReady);
  EXPECT_EQ(commandResultOf(make_error_code(ManagedRelayControlError::busy)), KeloCommandResult::failed);
  EXPECT_EQ(commandResultOf(make_error_code(PSCViewerTransportError::queueLimit)), KeloCommandResult::inputQueueFull);
  EXPECT_EQ(commandResultOf(make_error_code(PSCViewerTransportError::notStreaming)), KeloCommandResult::failed);
}

TEST(KeloEngineFacade, ViewerOptionsFollowTheWireRules) {
  // The accepted calls reach 3 for the quality and 100 for the bit rate. Each rejected call
  // changes a single argument of the first one, so only that argument can be the cause.
  EXPECT_TRUE(KeloViewerOptions::make(0, 30, 2, 0, 8));
  EXPECT_TRUE(KeloViewerOptions::make(1, 60, 3, 4, 100));
  EXPECT_FALSE(KeloViewerOptions::make(0, 31, 2, 0, 8)) << "an unsupported frame rate";
  EXPECT_FALSE(KeloViewerOptions::make(0, 30, 4, 0, 8)) << "a quality above the range";
  EXPECT_FALSE(KeloViewerOptions::make(0, 30, 2, 0, 101)) << "a bit rate above the range";
}

}  // namespace
}  // namespace velmora
