// The whole application sharing a clipboard and files: the host's user approves with the
// clipboard and a writable folder in the consent sheet; text and an image cross both ways by the
// explicit buttons, each landing on the other display's real X clipboard; a tree goes up into the
// granted folder and comes back down by the file sheet's panes while the host's panel shows it.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include <algorithm>
#include <set>

#include "KeloMacApp/WholeApplicationSupport.hpp"
#include "Support/X11ClipboardPeer.hpp"

namespace velmora::whole {
namespace {

constexpr const char* kUTF8 = "UTF8_STRING";
constexpr const char* kPNG = "image/png";
const QString kReceivedByViewer = QStringLiteral("상대 클립보드 수신 · 적용 버튼을 누르면 이 기기에 복사됩니다.");

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A small picture with a corner of its own, so a pixel or two tell it apart.
Bytes pngOf(QColor fill, QColor corner, QSize size) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(fill);
  image.setPixelColor(0, 0, corner);
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return Bytes(data.begin(), data.end());
}

std::string said(const std::set<QString>& texts) {
  return QStringList(texts.begin(), texts.end()).join(QStringLiteral(" | ")).toStdString();
}

class WholeApplicationSharingTest : public WholeApplicationTest {
 protected:
  void SetUp() override {
    WholeApplicationTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    hostClipboard_ = testing::X11ClipboardPeer::connect(hostDisplay_->display(), &error);
    ASSERT_TRUE(hostClipboard_) << error;
    viewerClipboard_ = testing::X11ClipboardPeer::connect(viewerDisplay_->display(), &error);
    ASSERT_TRUE(viewerClipboard_) << error;
  }

  fs::path granted() const { return host_->home() / "공유 폴더"; }
  fs::path outgoing() const { return viewer_->home() / "보낼 것"; }
  fs::path incoming() const { return viewer_->home() / "받은 것"; }


  // Another application on the instance's display copies; returns once the instance heard of it.
  static void copy(Instance& instance, testing::X11ClipboardPeer& peer, const testing::X11ClipboardPeer::Targets& targets) {
    const auto changes = [&] { return instance.call({{"op", "clipboard-changes"}}).value("changes").toInt(-1); };
    const int before = changes();
    ASSERT_GE(before, 0);
    ASSERT_TRUE(peer.own(targets));
    ASSERT_TRUE(waitUntil([&] { return changes() != before; }, 10s)) << instance.name() << " did not hear the copy";
  }

  // The other application on that display pastes; nullopt when nothing answers in time.
  static std::optional<Bytes> paste(testing::X11ClipboardPeer& peer, const std::string& target) {
    auto future = peer.read(target);
    if (future.wait_for(15s) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // Viewer to host: the viewer's user copies, sends from the sheet; the host's user copies
  // something else, applies, and pastes.
  void viewerToHost(const testing::X11ClipboardPeer::Targets& copied) {
    ASSERT_NO_FATAL_FAILURE(copy(*viewer_, *viewerClipboard_, copied));
    ASSERT_TRUE(waitUntil([&] { return viewer_->click(QStringLiteral("clipboard-send")); }, 10s));
    ASSERT_TRUE(waitEnabled(*host_, QStringLiteral("incoming-clipboard-apply")))
        << "viewer: " << viewer_->shownText(QStringLiteral("clipboard-message")).value_or("").toStdString()
        << " / host: " << host_->shownText(QStringLiteral("incoming-clipboard-message")).value_or("").toStdString();
    ASSERT_NO_FATAL_FAILURE(copy(*host_, *hostClipboard_, {{kUTF8, bytesOf("host's own")}}));
    ASSERT_TRUE(host_->click(QStringLiteral("incoming-clipboard-apply")));
  }
  // Host to viewer: the host's user copies and sends from its settings; the viewer's user copies
  // something else, applies from the sheet, and pastes.
  void hostToViewer(const testing::X11ClipboardPeer::Targets& copied) {
    ASSERT_NO_FATAL_FAILURE(copy(*host_, *hostClipboard_, copied));
    ASSERT_TRUE(waitUntil([&] { return host_->click(QStringLiteral("incoming-clipboard-send")); }, 10s));
    ASSERT_TRUE(waitShownText(*viewer_, QStringLiteral("clipboard-message"), kReceivedByViewer))
        << "host: " << host_->shownText(QStringLiteral("incoming-clipboard-message")).value_or("").toStdString();
    ASSERT_NO_FATAL_FAILURE(copy(*viewer_, *viewerClipboard_, {{kUTF8, bytesOf("viewer's own")}}));
    ASSERT_TRUE(viewer_->click(QStringLiteral("clipboard-apply")));
  }

  // The viewer's pointer goes to (x, y) of the picture; true once the host's window saw it move.
  bool motionReaches(testing::X11TestClient& recorder, int x, int y) {
    recorder.pump();
    recorder.clearEvents();
    viewer_->call({{"op", "hover"}, {"name", "remoteInputView"}, {"x", x}, {"y", y}});
    return recorder.waitUntil(
        [&] {
          for (const auto& event : recorder.events())
            if (event.kind == testing::X11RecordedEvent::Kind::motion) return true;
          return false;
        },
        10s);
  }

  static void expectPicture(const std::optional<Bytes>& pasted, QSize size, QColor fill, QColor corner) {
    ASSERT_TRUE(pasted) << "nothing to paste";
    const QImage image = QImage::fromData(QByteArray(reinterpret_cast<const char*>(pasted->data()),
                                                     static_cast<qsizetype>(pasted->size())),
                                          "PNG");
    EXPECT_EQ(image.size(), size);
    EXPECT_EQ(image.pixelColor(0, 0), corner);
    EXPECT_EQ(image.pixelColor(size.width() - 1, size.height() - 1), fill);
  }

  // Drags the tree's row from pane `from` onto pane `to` in the viewer's file sheet; until the sheet
  // is idle with `target` holding `expected` and the host's panel said one of `panelTitles`.
  void moveTree(const char* from, const char* to, const fs::path& target, const std::vector<std::string>& expected,
                const QStringList& panelTitles, std::set<QString>& panelSaid, const std::string& shot) {
    const QJsonObject dragged = viewer_->call({{"op", "drag"}, {"name", from}, {"to", to}, {"row", "프로젝트"}});
    ASSERT_TRUE(dragged.value("ok").toBool()) << dragged.value("error").toString().toStdString();
    ASSERT_TRUE(dragged.value("accepted").toBool()) << "the pane refused the drop";
    bool shotTaken = false;
    EXPECT_TRUE(waitUntil(
        [&] {
          if (auto shown = host_->shownText(QStringLiteral("host-transfer-hud")); shown && !shown->isEmpty()) {
            const QString title = shown->section(QStringLiteral(" · "), 0, 0);
            panelSaid.insert(title);
            if (!shotTaken && panelTitles.contains(title)) shotTaken = host_->screenshot(shot);
          }
          const bool told = std::ranges::any_of(panelTitles, [&](const QString& t) { return panelSaid.contains(t); });
          return told && tree(target) == expected &&
                 viewer_->shownText(QStringLiteral("files-status")) == QStringLiteral("대기");
        },
        60s))
        << "arrived: " << ::testing::PrintToString(tree(target))
        << "\nresult: " << viewer_->shownText(QStringLiteral("files-result")).value_or("").toStdString()
        << "\nthe host's panel said: " << said(panelSaid);
  }

  std::unique_ptr<testing::X11ClipboardPeer> hostClipboard_;
  std::unique_ptr<testing::X11ClipboardPeer> viewerClipboard_;
};

TEST_F(WholeApplicationSharingTest, ClipboardBothWaysThenATreeUpAndBackThroughTheGrantedFolder) {
  writeFile(granted() / "기존 자료" / "안내.txt", "host's note\n");
  writeFile(outgoing() / "프로젝트" / "계획.txt", "첫 줄\n둘째 줄\n");
  std::string binary(70'000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 131 + 7) % 256);
  writeFile(outgoing() / "프로젝트" / "data.bin", binary);
  writeFile(outgoing() / "프로젝트" / "하위" / "메모.md", "# 하위 폴더\n");
  fs::create_directories(incoming());

  std::optional<QString> oneTime;
  ASSERT_NO_FATAL_FAILURE(connectSharing(granted(), true, "whole-application-sharing-host-consent.png", oneTime));
  // The host's user keeps the settings page with the clipboard box at hand.
  ASSERT_TRUE(waitUntil([&] { return host_->click(QStringLiteral("incoming-session-details")); }, 20s));
  ASSERT_TRUE(waitEnabled(*host_, QStringLiteral("incoming-clipboard-send"))) << "the host's clipboard box is off";

  // Clipboard, viewer to host and back, text and then a picture each way.
  ASSERT_TRUE(fromToolbar(QStringLiteral("remote-clipboard"))) << "no clipboard button on the toolbar";
  ASSERT_TRUE(waitEnabled(*viewer_, QStringLiteral("clipboard-send")));
  const std::string viewerText = "뷰어에서 복사한 글 · tab\there, 줄\n끝";
  ASSERT_NO_FATAL_FAILURE(viewerToHost({{kUTF8, bytesOf(viewerText)}}));
  EXPECT_EQ(paste(*hostClipboard_, kUTF8), bytesOf(viewerText));
  ASSERT_NO_FATAL_FAILURE(viewerToHost({{kPNG, pngOf(Qt::red, Qt::blue, {31, 17})}}));
  expectPicture(paste(*hostClipboard_, kPNG), {31, 17}, Qt::red, Qt::blue);

  const std::string hostText = "호스트에서 복사한 글 ✓";
  ASSERT_NO_FATAL_FAILURE(hostToViewer({{kUTF8, bytesOf(hostText)}}));
  EXPECT_EQ(paste(*viewerClipboard_, kUTF8), bytesOf(hostText));
  EXPECT_TRUE(viewer_->screenshot("whole-application-sharing-viewer-clipboard.png"));
  ASSERT_NO_FATAL_FAILURE(hostToViewer({{kPNG, pngOf(Qt::darkGreen, Qt::yellow, {40, 12})}}));
  expectPicture(paste(*viewerClipboard_, kPNG), {40, 12}, Qt::darkGreen, Qt::yellow);
  EXPECT_TRUE(host_->screenshot("whole-application-sharing-host-clipboard.png"));
  ASSERT_TRUE(viewer_->click(QStringLiteral("clipboard-sheet-close")));

  // Files: the remote pane opens the granted folder, and the user looks inside it.
  ASSERT_TRUE(fromToolbar(QStringLiteral("remote-files-button"))) << "no file button on the toolbar";
  ASSERT_TRUE(waitUntil([&] { return rows(*viewer_, "files-remote-table") == QStringList{"기존 자료"}; }, 20s))
      << rows(*viewer_, "files-remote-table").join(", ").toStdString();
  ASSERT_TRUE(
      viewer_->call({{"op", "open-row"}, {"name", "files-remote-table"}, {"row", "기존 자료"}}).value("ok").toBool());
  EXPECT_TRUE(waitUntil([&] { return rows(*viewer_, "files-remote-table") == QStringList{"안내.txt"}; }, 20s))
      << rows(*viewer_, "files-remote-table").join(", ").toStdString();
  ASSERT_TRUE(viewer_->click(QStringLiteral("files-remote-up")));
  ASSERT_TRUE(waitUntil([&] { return rows(*viewer_, "files-remote-table") == QStringList{"기존 자료"}; }, 20s));

  // Up: the tree dragged from this computer's pane onto the remote one lands in the granted folder.
  ASSERT_TRUE(typePath(*viewer_, "files-local-path", outgoing()));
  ASSERT_TRUE(waitUntil([&] { return rows(*viewer_, "files-local-table").contains("프로젝트"); }, 10s));
  std::set<QString> panelSaid;
  auto expected = tree(outgoing());
  expected.insert(expected.end(), {"기존 자료/", "기존 자료/안내.txt"});
  std::sort(expected.begin(), expected.end());
  ASSERT_NO_FATAL_FAILURE(moveTree("files-local-table", "files-remote-table", granted(), expected,
                                   {QStringLiteral("원격에서 파일 받는 중"), QStringLiteral("받기 완료")}, panelSaid,
                                   "whole-application-sharing-host-panel-up.png"));
  EXPECT_TRUE(waitUntil([&] { return rows(*viewer_, "files-remote-table").contains("프로젝트"); }, 10s))
      << "the remote pane was not listed again";
  EXPECT_TRUE(viewer_->screenshot("whole-application-sharing-viewer-files-up.png"));

  // Down: the same tree dragged back into another folder here.
  ASSERT_TRUE(typePath(*viewer_, "files-local-path", incoming()));
  ASSERT_TRUE(waitUntil([&] { return rows(*viewer_, "files-local-table").isEmpty(); }, 10s));
  ASSERT_NO_FATAL_FAILURE(moveTree("files-remote-table", "files-local-table", incoming(), tree(outgoing()),
                                   {QStringLiteral("원격으로 파일 보내는 중"), QStringLiteral("보내기 완료")}, panelSaid,
                                   "whole-application-sharing-host-panel-down.png"));
  for (const auto& name : {"프로젝트/계획.txt", "프로젝트/data.bin", "프로젝트/하위/메모.md"}) {
    EXPECT_EQ(readFile(granted() / name), readFile(outgoing() / name)) << name;
    EXPECT_EQ(readFile(incoming() / name), readFile(outgoing() / name)) << name;
  }
  EXPECT_TRUE(viewer_->screenshot("whole-application-sharing-viewer-files-down.png"));
  ASSERT_TRUE(viewer_->click(QStringLiteral("files-close")));
  std::vector<std::string> secrets;
  if (oneTime) secrets.push_back(oneTime->toStdString());
  quitBothLeavingNothing(secrets);
}

TEST_F(WholeApplicationSharingTest, PointerMotionReachesTheHostAgainAsSoonAsEitherSheetCloses) {
  fs::create_directories(granted());
  const auto hostCode = registeredCode(*host_);
  ASSERT_TRUE(hostCode && registeredCode(*viewer_));
  startConnect(*hostCode);
  ASSERT_NO_FATAL_FAILURE(approveWithFolder(granted(), true, "whole-application-sharing-host-consent.png", true));
  ASSERT_TRUE(waitForLiveSession()) << "the viewer window did not present the host's screen";
  auto recorder = testing::X11TestClient::connect(hostDisplay_->display());
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(recorder->openRecordingWindow(0, 0, 1280, 720));
  // The user clicks into the picture once; from then on moves cross without clicks.
  ASSERT_TRUE(viewer_->call({{"op", "click"}, {"name", "remoteInputView"}}).value("ok").toBool());
  ASSERT_TRUE(motionReaches(*recorder, 200, 200)) << "no motion reached the host before any sheet";

  ASSERT_TRUE(fromToolbar(QStringLiteral("remote-clipboard"))) << "no clipboard button on the toolbar";
  ASSERT_TRUE(waitUntil([&] { return viewer_->shownText(QStringLiteral("clipboard-sheet")).has_value(); }, 10s));
  EXPECT_TRUE(viewer_->screenshot("whole-application-viewer-clipboard-sheet.png"));
  ASSERT_TRUE(viewer_->click(QStringLiteral("clipboard-sheet-close")));
  ASSERT_TRUE(waitUntil([&] { return !viewer_->shownText(QStringLiteral("clipboard-sheet")); }, 10s));
  EXPECT_TRUE(motionReaches(*recorder, 300, 260)) << "no motion after the clipboard sheet closed";

  ASSERT_TRUE(fromToolbar(QStringLiteral("remote-files-button"))) << "no file button on the toolbar";
  ASSERT_TRUE(waitUntil([&] { return viewer_->shownText(QStringLiteral("files-sheet")).has_value(); }, 10s));
  EXPECT_TRUE(viewer_->screenshot("whole-application-viewer-files-sheet.png"));
  ASSERT_TRUE(viewer_->click(QStringLiteral("files-close")));
  ASSERT_TRUE(waitUntil([&] { return !viewer_->shownText(QStringLiteral("files-sheet")); }, 10s));
  EXPECT_TRUE(motionReaches(*recorder, 420, 330)) << "no motion after the file sheet closed";
  EXPECT_TRUE(viewer_->screenshot("whole-application-viewer-after-sheets.png"));
  EXPECT_TRUE(host_->screenshot("whole-application-host-after-sheets.png"));

  quitBothLeavingNothing({});
}

}  // namespace
}  // namespace velmora::whole
