// The viewer's text and image clipboard alone: a stand-in engine and clipboard, the viewer and the
// user's presence as plain values.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KeloAppleModels/ClipboardTestSupport.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/ViewerClipboardModel.hpp"
#include "KeloMacCore/Media/PSCViewerTransportError.hpp"

namespace velmora {
namespace {

// The whole text is compared, so a changed space or unit in it fails the test that expects it.
constexpr const char* kFormatNotice =
    "클립보드 형식·용량을 확인하세요. 텍스트 100KiB · PNG 5MiB. TIFF는 72MiB·8192px·16MP 이내에서 PNG 5MiB로 "
    "변환합니다. 파일·여러 항목은 파일 전송을 이용하세요.";

// The closures handed to the model capture this and read the fields when called. A test therefore
// sets a plain field and calls refresh() to make the model take notice, and a Viewer must stay
// where it was built, since a copy's or moved one's closures would still point at the first.
struct Viewer {
  Viewer() {
    testing::modelTestApplication();
    model = std::make_unique<ViewerClipboardModel>(
        ViewerClipboardModel::Context{[this] { return engine; }, [this] { return visible; },
                                      [this] { return generation; }, [this] { return session; },
                                      [this] { return allowed; }, [this] { return local; },
                                      [this] { ++fileOffersWithdrawn; }},
        clipboard.access());
    // Brings the state in line with the defaults below, so a test can call send() or receive()
    // straight after construction.
    model->refresh();
  }
  // Handling one event may queue another, so a single pass may not reach the end of a send. Tests
  // call this between finishRead() and the checks on the engine's outcome; a read that itself
  // failed is checked without it.
  void flush() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  const ViewerClipboardModel::State& state() const { return model->state(); }

  std::shared_ptr<testing::FakeEngine> engine = std::make_shared<testing::FakeEngine>(KeloEngineFacade::Setup{});
  bool visible = true;
  // Generation and session number are separate: raising the generation alone is enough to drop a
  // pending read, while receive() is matched against the number, here 77.
  std::uint64_t generation = 3;
  std::optional<std::uint32_t> session = 77;
  bool allowed = true;
  bool local = true;
  int fileOffersWithdrawn = 0;
  testing::FakeClipboard clipboard;
  // Declared last and so destroyed first, while the fields and the clipboard that its closures
  // reach still exist.
  std::unique_ptr<ViewerClipboardModel> model;
};

PSCClipboardContent text(const std::string& value) { return PSCClipboardContent::text(value); }

// The toolbar's "클립보드" button, and the sheet's send and apply buttons.
TEST(ViewerClipboardModel, TheButtonsFollowTheGrantTheReadAndWhatArrived) {
  struct Case {
    const char* name;
    bool allowed;
    bool reading;
    bool local;
    bool received;
    // Expected results, in the order of the three checks in the loop; the five flags above are
    // inputs.
    bool toolbar, send, apply;
  };
  const Case cases[] = {
      {"granted, nothing received", true, false, true, false, true, true, false},
      {"a read runs", true, true, true, false, true, false, false},
      {"content arrived", true, false, true, true, true, true, true},
      {"the user is away", true, false, false, true, true, false, true},
      {"not granted", false, false, true, true, false, false, false},
  };
  for (const auto& c : cases) {
    Viewer v;
    // Content has to arrive while the grant still stands, because receive() keeps nothing without
    // it. The flags change afterwards: in the last row the content is held first, then the lost
    // grant turns all three results false. With the user away only sending stops, and the content
    // can still be applied.
    if (c.received) v.model->receive(77, text("copied"));
    // The read is never finished here, so it is still pending when the buttons are checked.
    if (c.reading) v.model->send();
    v.allowed = c.allowed;
    v.local = c.local;
    v.model->refresh();
    EXPECT_EQ(v.state().allowed, c.toolbar) << c.name;
    EXPECT_EQ(v.state().canSend(), c.send) << c.name;
    EXPECT_EQ(v.state().canApply(), c.apply) << c.name;
  }
}

TEST(ViewerClipboardModel, AReadIsSentOnlyWhileItsSessionGrantAndUserStay) {
  struct Case {
    const char* name;
    // Runs after the read has begun and before its content is delivered.
    std::function<void(Viewer&)> meanwhile;
    bool sent;
  };
  const Case cases[] = {
      {"nothing changed", [](Viewer&) {}, true},
      {"another session", [](Viewer& v) { ++v.generation; v.model->refresh(); }, false},
      {"the grant withdrawn", [](Viewer& v) { v.allowed = false; v.model->refresh(); }, false},
      {"the user left", [](Viewer& v) { v.local = false; v.model->refresh(); }, false},
      {"registered again", [](Viewer& v) {
         // No refresh() follows, unlike in the other changed rows, so the replaced engine has to
         // be noticed when the read ends.
         v.engine = std::make_shared<testing::FakeEngine>(KeloEngineFacade::Setup{});
       }, false},
  };
  for (const auto& c : cases) {
    Viewer v;
    // Holds the engine that was current when the read began, so its sends can be counted even
    // after a row has put another in its place.
    const auto first = v.engine;
    v.model->send();
    ASSERT_TRUE(v.state().readPending) << c.name;
    c.meanwhile(v);
    // The clipboard delivers its content in every row; in the dropped ones the model has to
    // discard it.
    ASSERT_TRUE(v.clipboard.finishRead(text("copied"))) << c.name;
    v.flush();
    EXPECT_FALSE(v.state().readPending) << c.name;
    EXPECT_EQ(first->clipboardSends.size(), c.sent ? 1u : 0u) << c.name;
    if (c.sent) {
      EXPECT_EQ(first->clipboardSends[0], text("copied"));
      EXPECT_EQ(v.state().message, "클립보드 전송 완료 · 상대 적용 여부는 별도 확인이 필요합니다.");
    } else {
      // A dropped read ends silently: the pending flag clears, but neither success nor failure is
      // reported.
      EXPECT_TRUE(v.state().message.isEmpty()) << c.name;
    }
  }
}

TEST(ViewerClipboardModel, NothingIsReadWithoutASessionAGrantThisUserOrAnEngine) {
  struct Case {
    const char* name;
    std::function<void(Viewer&)> make;
  };
  const Case cases[] = {
      {"no viewer", [](Viewer& v) { v.visible = false; }},
      {"not granted", [](Viewer& v) { v.allowed = false; }},
      {"the user is away", [](Viewer& v) { v.local = false; }},
      {"not registered", [](Viewer& v) { v.engine = nullptr; }},
  };
  for (const auto& c : cases) {
    Viewer v;
    // send() follows without a refresh(), so it has to ask for the current values and not rely on
    // the state from construction.
    c.make(v);
    v.model->send();
    EXPECT_EQ(v.clipboard.shared->reads, 0) << c.name;
    // The refusal comes before any side effect, so a file offer survives a send that could not
    // start.
    EXPECT_EQ(v.fileOffersWithdrawn, 0) << c.name;
    EXPECT_TRUE(v.state().message.isEmpty()) << c.name;
  }
}

TEST(ViewerClipboardModel, ASendWithdrawsTheFileOfferAndReportsHowItWent) {
  Viewer v;
  v.model->send();
  // The offer goes as soon as the read starts, before it is known whether the clipboard can be
  // sent.
  EXPECT_EQ(v.fileOffersWithdrawn, 1);
  v.model->send();
  EXPECT_EQ(v.clipboard.shared->reads, 1) << "one read at a time";
  // A clipboard with a copied file, or an image over the limits, sends nothing.
  ASSERT_TRUE(v.clipboard.finishRead(std::unexpected(PSCDataError::invalidPath)));
  EXPECT_EQ(v.state().message, QString::fromUtf8(kFormatNotice));
  EXPECT_TRUE(v.engine->clipboardSends.empty());

  v.engine->clipboardRefusal = pscErrorCode(PSCDataError::denied);
  // The failed read has ended, so a new one may start. This time the read succeeds and the engine
  // refuses, which gives a different message from the format notice.
  v.model->send();
  ASSERT_TRUE(v.clipboard.finishRead(text("copied")));
  v.flush();
  EXPECT_EQ(v.state().message, "클립보드를 전송하지 못했습니다.");
}

TEST(ViewerClipboardModel, TheHostsClipboardIsKeptOnlyForTheShownSessionWhileGranted) {
  Viewer v;
  // The shown session is 77, so both the content and the failure of 78 must leave no trace.
  v.model->receive(78, text("another session"));
  v.model->receiveFailed(78);
  EXPECT_FALSE(v.state().received);
  EXPECT_TRUE(v.state().message.isEmpty());

  v.model->receive(77, text("copied there"));
  ASSERT_TRUE(v.state().received);
  EXPECT_EQ(v.state().message, "상대 클립보드 수신 · 적용 버튼을 누르면 이 기기에 복사됩니다.");
  v.model->receiveFailed(77);
  EXPECT_EQ(v.state().message, "지원하지 않거나 잘못된 클립보드 형식입니다. 파일은 파일 전송을 이용하세요.");
  EXPECT_TRUE(v.state().received) << "a bad message does not take the good one";

  // Applying: a clipboard that refuses keeps the content for another try.
  v.clipboard.writeRefusal = PSCDataError::io;
  v.model->applyReceived();
  EXPECT_EQ(v.state().message, "이 기기의 클립보드에 복사하지 못했습니다.");
  ASSERT_TRUE(v.state().received);
  v.clipboard.writeRefusal.reset();
  v.model->applyReceived();
  EXPECT_EQ(v.state().message, "상대 클립보드를 이 기기에 복사했습니다.");
  // One entry only: the refused attempt wrote nothing, and the retry wrote the content that had
  // been kept.
  EXPECT_EQ(v.clipboard.written, std::vector<PSCClipboardContent>{text("copied there")});

  // A withdrawn grant drops it, and nothing arrives until the grant is back.
  v.allowed = false;
  v.model->refresh();
  EXPECT_FALSE(v.state().received);
  v.model->receive(77, text("late"));
  EXPECT_FALSE(v.state().received);
  v.allowed = true;
  v.model->refresh();
  v.model->receive(77, text("again"));
  ASSERT_TRUE(v.state().received);
  // Another session drops it too.
  ++v.generation;
  // Content that came from session 77 must not remain ready to apply once 79 is shown.
  v.session = 79;
  v.model->refresh();
  EXPECT_FALSE(v.state().received);
}

}  // namespace
}  // namespace velmora
