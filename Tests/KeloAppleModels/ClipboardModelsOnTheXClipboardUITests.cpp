// The clipboard models over this computer's real X clipboard, with a second X client playing the
// other desktop application that copies and pastes: what it copied is sent, what the peer sent is
// what it pastes, and files it copied are offered for a paste.
#include <gtest/gtest.h>

#include <QPointer>

#include <fstream>
#include <memory>
#include <string>

#include "KeloAppleModels/ClipboardPeerFixture.hpp"
#include "KeloAppleModels/ClipboardTestSupport.hpp"
#include "KeloAppleModels/FileClipboardModel.hpp"
#include "KeloAppleModels/IncomingClipboardModel.hpp"
#include "KeloAppleModels/MainThreadPost.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/SystemClipboardAccess.hpp"
#include "KeloAppleModels/ViewerClipboardModel.hpp"
#include "KeloMacCore/Admission/KeloIncomingClipboardSession.hpp"
#include "KeloMacCore/Wire/PSCClipboardWire.hpp"
#include "Support/HostClipboardSession.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

// Each test drives a clipboard model from both ends: the peer owns or reads the X selection, while
// a recording engine or a host session stands in for the remote side. The fixture first connects a
// viewer and keeps its session number, which later engine events carry. Much of the work finishes
// in the Qt event loop, so the tests flush or wait on a condition before they read such results.
// The messages shown to the user are compared word for word.
constexpr const char* kUTF8 = "UTF8_STRING";

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

class ClipboardModelsTest : public testing::ClipboardPeerTest {
 protected:
  void SetUp() override {
    ClipboardPeerTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's own SetUp, so it has to be
    // checked here before the models are built.
    if (IsSkipped() || HasFatalFailure()) return;
    testing::RegisteredModelOptions options;
    options.clipboard = systemClipboardAccess();
    registered = std::make_unique<testing::RegisteredModel>(std::move(options));
    auto& model = *registered->model;
    model.viewer().connectTarget("123456789", std::nullopt, "", std::nullopt, SessionRouteMode::direct, false);
    registered->flush();
    // at(0) throws when no connect was recorded, which fails the test instead of reading past the
    // end.
    session = registered->engine->connects.at(0).sessionID;
    registered->engine->setup.events.onInputState(session, 0x13, true);
    registered->flush();
  }
  // This also runs after a skipped SetUp, where the pointer is still null and reset does nothing.
  // Otherwise the models go while the peer and the application are still alive.
  void TearDown() override { registered.reset(); }

  std::unique_ptr<testing::RegisteredModel> registered;
  std::uint32_t session = 0;
};

TEST_F(ClipboardModelsTest, TheViewerSendsWhatAnotherApplicationCopiedAndAppliesWhatTheHostSent) {
  auto& model = *registered->model;
  copy({{kUTF8, bytesOf("복사한 글")}});
  model.clipboard().send();
  // The send arrives later than the call, so element 0 may be read only after this wait.
  ASSERT_TRUE(waitFor([&] { return !registered->engine->clipboardSends.empty(); }));
  EXPECT_EQ(registered->engine->clipboardSends[0], PSCClipboardContent::text("복사한 글"));
  ASSERT_TRUE(waitFor([&] { return !model.clipboard().state().readPending; }));

  registered->engine->facadeEvents.onClipboard(session, PSCClipboardContent::text("상대가 보낸 글"));
  ASSERT_TRUE(waitFor([&] { return model.clipboard().state().canApply(); }));
  model.clipboard().applyReceived();
  EXPECT_EQ(model.clipboard().state().message, "상대 클립보드를 이 기기에 복사했습니다.");
  // This process now owns the clipboard and serves the peer's read from its own event loop, so
  // blocking on the future would hang. On a timeout answer gives nullopt, which never equals the
  // bytes, so the check fails.
  EXPECT_EQ(answer(peer->read(kUTF8)), bytesOf("상대가 보낸 글"));
}

TEST_F(ClipboardModelsTest, TheHostsBoxSendsAndAppliesThroughTheXClipboard) {
  auto& model = *registered->model;
  KeloIncomingPrompt prompt;
  prompt.id = *UUID::random();
  prompt.sessionID = 71;
  model.incomingClipboard().prepare(prompt, [] { return true; });
  QPointer<IncomingClipboardModel> box(&model.incomingClipboard());
  testing::HostClipboardSession host(
      KeloIncomingClipboardSelection(prompt, [box, prompt](std::shared_ptr<KeloIncomingClipboardSession> session) {
        // The update is posted to the main thread and may run after the model is gone. The
        // QPointer is then null and the update is dropped. The prompt is captured by value, so the
        // posted call does not depend on the test's local.
        postToMain([box, prompt, session] {
          if (box) box->update(KeloIncomingClipboard(session), prompt);
        });
      }));
  ASSERT_TRUE(waitFor([&] { return model.incomingClipboard().canSend(); }));

  copy({{kUTF8, bytesOf("host text")}});
  model.incomingClipboard().sendFromClipboard();
  ASSERT_TRUE(waitFor([&] { return !model.incomingClipboard().state().capturing; }));
  ASSERT_TRUE(host.waitForSends(1)) << model.incomingClipboard().state().message.toStdString();
  // The host sees the encoded wire form, so the expected content is encoded as well, unlike the
  // viewer's test, which compares content directly.
  EXPECT_EQ(host.sent()[0], *PSCClipboardWire::encode(PSCClipboardContent::text("host text")));
  host.answerSend(true);
  ASSERT_TRUE(waitFor([&] { return !model.incomingClipboard().state().busy(); }));

  ASSERT_TRUE(host.receive(PSCClipboardContent::text("viewer text")));
  ASSERT_TRUE(waitFor([&] { return model.incomingClipboard().canApply(); }));
  model.incomingClipboard().applyReceived();
  EXPECT_EQ(model.incomingClipboard().state().message,
            "이 컴퓨터 클립보드에 복사했습니다. 앱에서의 붙여넣기는 별도입니다.");
  EXPECT_EQ(answer(peer->read(kUTF8)), bytesOf("viewer text"));
}

TEST_F(ClipboardModelsTest, FilesCopiedInAFileManagerAreOfferedForAPaste) {
  auto& model = *registered->model;
  test::TempDirectory folder;
  std::ofstream(folder / "report.txt") << "report";
  const std::string list = "file://" + (folder / "report.txt").string() + "\r\n";
  copy({{"text/uri-list", bytesOf(list)}, {"x-special/gnome-copied-files", bytesOf("copy\n" + list)}});
  model.fileClipboard().requestLocalFileClipboard();
  EXPECT_EQ(model.fileClipboard().state().localFileCount, 1);
  ASSERT_EQ(registered->engine->targetRequests.size(), 1u);

  // Copying again before the paste drops the offer.
  registered->engine->targetRequests[0](5);
  registered->flush();
  // The exchange repeats the 5 handed to the target request, both as queryID and in the target,
  // with the current session and context, so that it matches this request.
  KeloFileClipboardState exchange;
  exchange.sessionID = session;
  exchange.sequence = 1;
  exchange.owner = std::make_shared<testing::FakeExchangeObject>();
  exchange.context = model.viewer().fileClipboardContext();
  exchange.phase = KeloFileClipboardState::Phase::targetReady;
  exchange.target = KeloFileClipboardTarget{5, "/srv/shared", std::make_shared<testing::FakeExchangeObject>()};
  exchange.queryID = 5;
  model.fileClipboard().applyFileClipboard(exchange);
  // The new copy comes after the target is ready and before the confirmation, so the changed
  // clipboard is what stops the paste.
  copy({{kUTF8, bytesOf("something else")}});
  model.fileClipboard().confirmLocalFileClipboard();
  EXPECT_TRUE(registered->engine->pastes.empty());
  EXPECT_EQ(model.fileClipboard().state().message, "클립보드가 바뀌었습니다. 새 목록으로 다시 시도하세요.");
}

}  // namespace
}  // namespace velmora
