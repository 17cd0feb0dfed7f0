// The host's clipboard box over its model, a real clipboard session (its grant, service and clock
// as the host resource makes them) and a stand-in for this computer's clipboard: the buttons and
// the busy indicator follow the attached session, what the viewer sent, a read or send in
// progress and this user's presence, and pressing them sends or applies.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <string>

#include "KeloAppleModels/ClipboardTestSupport.hpp"
#include "KeloAppleModels/IncomingClipboardModel.hpp"
#include "KeloAppleModels/MainThreadPost.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleUI/IncomingClipboardView.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloMacCore/Admission/KeloIncomingClipboardSession.hpp"
#include "KeloMacCore/Wire/PSCClipboardWire.hpp"
#include "Support/HostClipboardSession.hpp"
#include "Support/Qt/XvfbQtApplication.hpp"
#include "Support/ScreenshotFolder.hpp"

namespace velmora {
namespace {

// Keeps the expectations short: the same helper builds what the viewer sends, what the fake
// clipboard is read as, and what the test compares with.
PSCClipboardContent text(const std::string& value) { return PSCClipboardContent::text(value); }

// The box on its model; the approval of `prompt` with clipboard sharing as the application model
// makes it, and the session the host resource then hands over.
struct Box {
  // The model gets a closure that reads `local` on each call, so a test can move this user away
  // later by changing a plain bool. The closure holds the address of the Box, which therefore has
  // to stay where it was built. The view comes second because it takes a reference to the model.
  Box() {
    model = std::make_unique<IncomingClipboardModel>([this] { return local; }, clipboard.access());
    view = std::make_unique<IncomingClipboardView>(*model);
    view->setPalette(Win::darkPalette());
    view->setAutoFillBackground(true);
    view->resize(720, view->sizeHint().height());
    view->show();
  }
  // One pass may run a posted call that posts another, so five passes let a short chain finish. It
  // does not wait for work on other threads; `waitForSends` and `pumpUntil` are there for that.
  void flush() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  // The session callback posts to the main thread before it touches the model, and looks at the
  // weak pointer only there. QPointer turns null when the model is deleted, so a session that
  // arrives late is dropped instead of reaching a dead object.
  KeloIncomingClipboardSelection selection(const KeloIncomingPrompt& owner) {
    QPointer<IncomingClipboardModel> weak(model.get());
    return KeloIncomingClipboardSelection(owner, [weak, owner](std::shared_ptr<KeloIncomingClipboardSession> session) {
      postToMain([weak, owner, session] {
        if (auto* box = weak.data()) box->update(KeloIncomingClipboard(session), owner);
      });
    });
  }
  // Approval without a session, which is the whole of the "waiting" case. The second argument is
  // asked again later, so clearing `ownerCurrent` makes an approval already given stale.
  void prepare() { model->prepare(prompt, [this] { return ownerCurrent; }); }
  // The approval goes in before the session exists, since the session's update carries the same
  // prompt as its owner. The flush then delivers the posted update, so the box is attached when
  // this returns.
  void attach() {
    prepare();
    host = std::make_unique<testing::HostClipboardSession>(selection(prompt));
    flush();
  }
  QString message() const { return view->findChild<QLabel*>("incoming-clipboard-message")->text(); }

  // The id is random on each call, so two prompts made with the same session number still differ
  // as owners.
  static KeloIncomingPrompt promptFor(std::uint32_t session) {
    KeloIncomingPrompt p;
    p.id = *UUID::random();
    p.sessionID = session;
    p.viewerCode = 123456789;
    p.hostCode = 555666777;
    return p;
  }

  // Members are destroyed from the last to the first: the host session goes, then the view, then
  // the model it refers to, and the clipboard and the flags read by the closures go after them.
  // Keep that order when adding a member.
  KeloIncomingPrompt prompt = promptFor(61);
  bool ownerCurrent = true;
  bool local = true;
  testing::FakeClipboard clipboard;
  std::unique_ptr<IncomingClipboardModel> model;
  std::unique_ptr<IncomingClipboardView> view;
  std::unique_ptr<testing::HostClipboardSession> host;
};

class IncomingClipboardViewTest : public testing::XvfbQtTest {};

TEST_F(IncomingClipboardViewTest, ButtonsFollowTheSessionWhatArrivedWorkInProgressAndThisUser) {
  // Received, away and replaced share one path and differ by a single flag; reading and sending
  // are two stops along the same click.
  enum class Setup { detached, waiting, attached, received, away, replaced, reading, sending, ended };
  struct Case {
    const char* what;
    Setup setup;
    bool send, apply, busy;
    QString message;
  } cases[] = {
      {"no approval", Setup::detached, false, false, false, "클립보드는 접속별 승인 후 명시적으로 보냅니다."},
      {"approved, connection not ready", Setup::waiting, false, false, false, "승인한 연결의 인증·READY를 기다립니다."},
      {"attached", Setup::attached, true, false, false,
       "텍스트·PNG만 공유합니다. 보내기/적용 전 OS 클립보드에 접근하지 않습니다."},
      {"the viewer's content held", Setup::received, true, true, false,
       "상대 내용 수신 · 적용 버튼을 눌러야 이 컴퓨터에 복사됩니다."},
      {"this user away", Setup::away, false, false, false, "상대 내용 수신 · 적용 버튼을 눌러야 이 컴퓨터에 복사됩니다."},
      {"the approval replaced", Setup::replaced, false, false, false,
       "상대 내용 수신 · 적용 버튼을 눌러야 이 컴퓨터에 복사됩니다."},
      {"reading this computer's clipboard", Setup::reading, false, false, true,
       "텍스트·PNG만 공유합니다. 보내기/적용 전 OS 클립보드에 접근하지 않습니다."},
      {"sending", Setup::sending, false, false, true,
       "텍스트·PNG만 공유합니다. 보내기/적용 전 OS 클립보드에 접근하지 않습니다."},
      {"sharing ended", Setup::ended, false, false, false, "이번 연결의 클립보드 공유가 중지됐습니다."},
  };
  for (const auto& c : cases) {
    // A new Box for each case keeps held content and pending work from leaking into the next row.
    Box b;
    switch (c.setup) {
      case Setup::detached: break;
      case Setup::waiting: b.prepare(); break;
      case Setup::attached: b.attach(); break;
      case Setup::received:
      case Setup::away:
      case Setup::replaced:
        b.attach();
        ASSERT_TRUE(b.host->receive(text("from the viewer"))) << c.what;
        b.flush();
        // Both flags are plain bools that announce nothing, so the model and then the view are
        // told to look again. The received content stays in place, which is why all three rows
        // expect the same message while the buttons differ.
        b.local = c.setup != Setup::away;
        b.ownerCurrent = c.setup != Setup::replaced;
        b.model->refresh();
        b.view->refresh();
        break;
      case Setup::reading:
      case Setup::sending:
        b.attach();
        // The click only starts a read, and the fake clipboard leaves it pending until
        // `finishRead`. The reading case stops here, still busy.
        QTest::mouseClick(b.view->sendButton(), Qt::LeftButton);
        if (c.setup == Setup::sending) {
          ASSERT_TRUE(b.clipboard.finishRead(text("from the host"))) << c.what;
          // The send has reached the host but is never answered, so the box stays busy while it is
          // checked.
          ASSERT_TRUE(b.host->waitForSends(1)) << c.what;
        }
        break;
      case Setup::ended:
        b.attach();
        b.host->end();
        b.flush();
        break;
    }
    EXPECT_EQ(b.view->sendButton()->isEnabled(), c.send) << c.what;
    EXPECT_EQ(b.view->applyButton()->isEnabled(), c.apply) << c.what;
    EXPECT_EQ(b.view->busyShown(), c.busy) << c.what;
    EXPECT_EQ(b.message(), c.message) << c.what;
  }
}

TEST_F(IncomingClipboardViewTest, TheButtonsSendThisComputersClipboardAndApplyTheViewers) {
  Box b;
  b.attach();
  EXPECT_EQ(b.view->title(), "수신 연결의 텍스트·이미지 클립보드");
  EXPECT_EQ(b.view->sendButton()->text(), "컴퓨터 클립보드 보내기");
  EXPECT_EQ(b.view->applyButton()->text(), "수신 클립보드 적용");
  QTest::mouseClick(b.view->sendButton(), Qt::LeftButton);
  // Sending takes three steps that the test releases one at a time: the read finishes, the encoded
  // content reaches the host, and the answer below completes it.
  ASSERT_TRUE(b.clipboard.finishRead(text("from the host")));
  ASSERT_TRUE(b.host->waitForSends(1));
  EXPECT_EQ(b.host->sent()[0], *PSCClipboardWire::encode(text("from the host")));
  b.host->answerSend(true);
  // The answer comes back asynchronously, so the test pumps events until the button is enabled
  // again instead of flushing a fixed number of times.
  ASSERT_TRUE(testing::pumpUntil([&] { return b.view->sendButton()->isEnabled(); }));
  EXPECT_FALSE(b.view->busyShown());
  EXPECT_EQ(b.message(), "전송 완료 · 상대 OS 적용이나 붙여넣기 성공은 별도입니다.");

  ASSERT_TRUE(b.host->receive(text("from the viewer")));
  b.flush();
  EXPECT_TRUE(b.clipboard.written.empty()) << "nothing is applied before the button";
  QTest::mouseClick(b.view->applyButton(), Qt::LeftButton);
  // Checked with no flush in between: the copy happens within the click itself.
  ASSERT_EQ(b.clipboard.written.size(), 1u);
  EXPECT_EQ(b.clipboard.written[0], text("from the viewer"));
  // Applying consumes the held content, so a second press cannot write the same content again.
  EXPECT_FALSE(b.view->applyButton()->isEnabled()) << "used up";
  EXPECT_EQ(b.message(), "이 컴퓨터 클립보드에 복사했습니다. 앱에서의 붙여넣기는 별도입니다.");
}

TEST_F(IncomingClipboardViewTest, Box) {
  Box b;
  b.attach();
  ASSERT_TRUE(b.host->receive(text("from the viewer")));
  b.flush();
  // With viewer content already held, starting a read puts the box in its busy state for the
  // picture.
  QTest::mouseClick(b.view->sendButton(), Qt::LeftButton);
  ASSERT_TRUE(b.view->busyShown());
  b.view->grab().save(QString::fromStdString(testing::screenshotPath("incoming-clipboard-box.png").string()));
  // Finishes the read the screenshot was waiting on, which also shows that it was still pending
  // when the picture was taken.
  ASSERT_TRUE(b.clipboard.finishRead(text("from the host")));
}

}  // namespace
}  // namespace velmora
