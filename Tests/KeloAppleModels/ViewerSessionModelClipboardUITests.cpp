// The clipboards on the application model: the engine's reports reach the clipboards of the shown
// session, another connection starts them afresh, and a user who leaves takes nothing of this
// computer's clipboard along.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "KeloAppleModels/ClipboardTestSupport.hpp"
#include "KeloAppleModels/FileClipboardModel.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/ViewerClipboardModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"

namespace velmora {
namespace {

using Phase = KeloFileClipboardState::Phase;

// Made before the model and gone after it.
struct LocalClipboard {
  // Sits in a base class because bases are built in the order they are listed: the fake exists
  // before the model's constructor asks it for access, which a member of Streaming could not
  // offer.
  testing::FakeClipboard clipboard;
};

// A viewer session streaming with clipboard and file rights.
struct Streaming : LocalClipboard, testing::RegisteredModel {
  Streaming() : RegisteredModel({.clipboard = clipboard.access()}) {
    model->viewer().connectTarget("123456789", std::nullopt, "", std::nullopt, SessionRouteMode::direct, false);
    flush();
    // at(0) throws if the connect was refused, so a broken setup shows up here and not as odd
    // results later.
    session = engine->connects.at(0).sessionID;
    // 0x13 sets the bits 0x10, 0x02 and 0x01. A later report of 0x01 takes the first two away, and
    // with them both the clipboard and the file right.
    engine->setup.events.onInputState(session, 0x13, true);
    flush();
  }
  // A snapshot of the exchange of `context`, as the engine would send it from any thread.
  KeloFileClipboardState exchange(Phase phase, std::optional<UUID> context) {
    KeloFileClipboardState state;
    // Read from the viewer at the moment of the call, not from `session`, so a snapshot made after
    // a recovery can differ from a valid one in its context alone. Without a session it is 0.
    state.sessionID = model->viewer().sessionID().value_or(0);
    // Counts up with every snapshot, including ones the model refuses, so a later snapshot is not
    // mistaken for an older one.
    state.sequence = ++sequence;
    state.owner = owner;
    state.context = context;
    state.phase = phase;
    return state;
  }
  const ViewerClipboardModel::State& clipboardState() const { return model->clipboard().state(); }
  const FileClipboardModel::State& files() const { return model->fileClipboard().state(); }

  std::uint32_t session = 0;
  std::shared_ptr<testing::FakeExchangeObject> owner = std::make_shared<testing::FakeExchangeObject>();
  std::uint64_t sequence = 0;
};

// Runs text, error, file exchange and file transfer through one session in turn, then withdraws
// the rights to see what is dropped.
TEST(ViewerSessionModelClipboard, TheEnginesReportsReachTheShownSessionsClipboards) {
  Streaming s;
  EXPECT_TRUE(s.clipboardState().allowed);
  EXPECT_TRUE(s.files().fileAllowed && s.files().clipboardAllowed);

  s.engine->facadeEvents.onClipboard(s.session, PSCClipboardContent::text("from the host"));
  s.flush();
  ASSERT_TRUE(s.clipboardState().received);
  EXPECT_EQ(*s.clipboardState().received, PSCClipboardContent::text("from the host"));
  s.engine->facadeEvents.onClipboardError(s.session);
  s.flush();
  EXPECT_EQ(s.clipboardState().message, "지원하지 않거나 잘못된 클립보드 형식입니다. 파일은 파일 전송을 이용하세요.");

  // Only the connection's own exchange is taken.
  s.engine->facadeEvents.onFileClipboardState(s.exchange(Phase::ready, *UUID::random()));
  // This snapshot carried the right session, owner and a fresh sequence number; its random context
  // is what makes it foreign. A refusal gives nothing to wait for, so a flush has to do.
  s.flush();
  EXPECT_FALSE(s.files().exchange);
  s.engine->facadeEvents.onFileClipboardState(s.exchange(Phase::ready, s.model->viewer().fileClipboardContext()));
  ASSERT_TRUE(testing::pumpUntil([&] { return s.files().exchange.has_value(); }));
  EXPECT_EQ(s.files().message, "클립보드 파일 복사 대기");

  KeloFileTransferState transfer;
  transfer.sessionID = s.session;
  // A running file transfer blocks the file clipboard, although an exchange is ready and the
  // rights are in place.
  transfer.busy = true;
  s.engine->facadeEvents.onFileState(transfer);
  s.flush();
  EXPECT_TRUE(s.files().files.busy);
  EXPECT_TRUE(s.files().blocked());

  // A withdrawn grant drops what the host sent.
  s.engine->setup.events.onInputState(s.session, 0x01, true);
  s.flush();
  // The session itself goes on; what was received goes together with the right to it.
  EXPECT_FALSE(s.clipboardState().allowed);
  EXPECT_FALSE(s.clipboardState().received);
  EXPECT_FALSE(s.files().fileAllowed);
}

TEST(ViewerSessionModelClipboard, ARecoveredOrClosedViewerStartsItsClipboardsAfresh) {
  Streaming s;
  // The context of the first connection, kept so that a late snapshot of it can be sent after the
  // recovery.
  const auto first = s.model->viewer().fileClipboardContext();
  s.engine->facadeEvents.onClipboard(s.session, PSCClipboardContent::text("from the host"));
  s.engine->facadeEvents.onFileClipboardState(s.exchange(Phase::ready, first));
  ASSERT_TRUE(testing::pumpUntil([&] { return s.files().exchange.has_value(); }));

  KeloViewerRecovery recovery;
  // The recovery names the owner and session id of the connection it replaces, then gives the new
  // session its own id and its own clipboard context.
  recovery.owner = s.engine->connects.at(0).owner;
  recovery.previousSessionID = s.session;
  recovery.sessionID = s.session + 1;
  recovery.clipboardContext = *UUID::random();
  s.report(KeloDirectViewerState::recovering(recovery));
  EXPECT_FALSE(s.clipboardState().received);
  EXPECT_FALSE(s.files().exchange);
  // The old connection's exchange is not taken any more; the new one's is.
  s.engine->facadeEvents.onFileClipboardState(s.exchange(Phase::ready, first));
  s.flush();
  EXPECT_FALSE(s.files().exchange);
  s.engine->facadeEvents.onFileClipboardState(s.exchange(Phase::offered, recovery.clipboardContext));
  ASSERT_TRUE(testing::pumpUntil([&] { return s.files().exchange.has_value(); }));

  // Stopping clears the exchange, its message and the rights. The context that was accepted a
  // moment ago is refused from here on.
  s.model->viewer().stop();
  s.flush();
  EXPECT_FALSE(s.files().exchange);
  EXPECT_TRUE(s.files().message.isEmpty());
  EXPECT_FALSE(s.clipboardState().allowed);
  s.engine->facadeEvents.onFileClipboardState(s.exchange(Phase::ready, recovery.clipboardContext));
  s.flush();
  EXPECT_FALSE(s.files().exchange);
}

TEST(ViewerSessionModelClipboard, AUserWhoLeavesTakesNothingOfThisComputersClipboardAlong) {
  Streaming s;
  // Sending begins with a read of the local clipboard that finishes later, which leaves a gap in
  // which the user can go away.
  s.model->clipboard().send();
  ASSERT_TRUE(s.clipboardState().readPending);
  s.model->registration().handleLifecycle(AppleSessionLifecycleEvent::inputInactive);
  // The text arrives after the user has left. The read is closed, but its result is thrown away
  // and the engine gets nothing to send.
  ASSERT_TRUE(s.clipboard.finishRead(PSCClipboardContent::text("copied")));
  s.flush();
  EXPECT_FALSE(s.clipboardState().readPending);
  EXPECT_TRUE(s.engine->clipboardSends.empty());

  // The user comes back first, so that the file part starts from an allowed state.
  s.model->registration().handleLifecycle(AppleSessionLifecycleEvent::inputActive);
  s.clipboard.copyFiles({"/home/a/report.pdf"});
  s.model->fileClipboard().requestLocalFileClipboard();
  ASSERT_EQ(s.engine->targetRequests.size(), 1u);
  // 17 is the engine's number for the offered files. The model has to keep it, because it is what
  // it must hand back to cancel the offer.
  s.engine->targetRequests[0](17);
  s.flush();
  ASSERT_EQ(s.files().localFileCount, 1);
  // Leaving takes effect within this call: the files are dropped and target 17 is cancelled
  // without a flush.
  s.model->registration().handleLifecycle(AppleSessionLifecycleEvent::inputInactive);
  EXPECT_EQ(s.files().localFileCount, 0);
  EXPECT_EQ(s.engine->cancelledTargets, std::vector<std::uint64_t>{17});
}

}  // namespace
}  // namespace velmora
