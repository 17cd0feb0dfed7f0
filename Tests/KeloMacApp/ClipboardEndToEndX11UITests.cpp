// Clipboard sharing between two instances of the application on one machine, through the test
// gateway on loopback: a viewer and a host whose user approved the session with the clipboard.
// Both instances live in this process and so share one X clipboard; a second X client plays the
// other desktop application on each side: it copies before a send and something else before an
// apply, and pastes afterwards, so what it reads back can only have come across the session.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QImage>

#include <memory>
#include <string>
#include <vector>

#include "KeloAppleModels/AppleClipboardAdapter.hpp"
#include "KeloAppleModels/IncomingClipboardModel.hpp"
#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/MacConnectLaunch.hpp"
#include "KeloAppleModels/ViewerClipboardModel.hpp"
#include "KeloAppleUI/ClipboardSheetView.hpp"
#include "KeloAppleUI/RemoteSessionView.hpp"
#include "KeloMacApp/AppEndToEndSupport.hpp"
#include "KeloMacApp/DesktopTestSupport.hpp"
#include "KeloMacApp/KeloMacApp.hpp"
#include "KeloMacApp/KeloWindowCoordinator.hpp"
#include "KeloMacApp/MacViewerWindow.hpp"
#include "KeloMacCore/Engine/KeloDirectEngineFacade.hpp"
#include "Support/TestGateway.hpp"
#include "Support/Waiter.hpp"
#include "Support/X11ClipboardPeer.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUTF8 = "UTF8_STRING";
constexpr const char* kPNG = "image/png";
constexpr auto kSessionLimit = 60s;
constexpr const char* kFormatNotice =
    "클립보드 형식·용량을 확인하세요. 텍스트 100KiB · PNG 5MiB. TIFF는 72MiB·8192px·16MP 이내에서 PNG 5MiB로 "
    "변환합니다. 파일·여러 항목은 파일 전송을 이용하세요.";

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// `size` bytes of UTF-8, mostly three-byte Hangul.
std::string utf8OfSize(std::size_t size) {
  std::string text;
  while (text.size() + 3 <= size) text += "가";
  text.append(size - text.size(), 'a');
  return text;
}

Bytes pngBytes(QColor colour) {
  QImage image(24, 16, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return Bytes(data.begin(), data.end());
}

AppleDeviceIdentity hostIdentity() {
  return *AppleDeviceIdentity::make("apple-5b7c2e90-1d4a-4f3b-8e62-7a9c0d1e2f34", std::string(64, 'd'),
                                    "5b7c2e90-1d4a-4f3b-8e62-7a9c0d1e2f34");
}

class ClipboardEndToEndTest : public testing::ApplicationOnXvfbTest {
 protected:
  void SetUp() override {
    ApplicationOnXvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    peer_ = testing::X11ClipboardPeer::connect(testing::qtTestDisplay(), &why);
    ASSERT_TRUE(peer_) << why;
    hostPasswords_ = std::make_unique<testing::TestHostPasswords>();
    testing::TestGateway::Options gatewayOptions;
    gatewayOptions.registry = testing::TestGateway::Registry{};
    gateway_ = std::make_unique<testing::TestGateway>(gatewayOptions);
    host_ = makeApp(hostIdentity(), [this](KeloDirectViewerSession::Configuration& c) {
      testing::hostDisplay(c, testing::qtTestDisplay(), *hostPasswords_);
    });
    viewer_ = makeApp(testing::testIdentity(), {});
  }

  void TearDown() override {
    testing::shutDownApps({&viewer_, &host_});
  }

  std::unique_ptr<KeloMacApp> makeApp(AppleDeviceIdentity identity,
                                      std::function<void(KeloDirectViewerSession::Configuration&)> customize) {
    return testing::makeLoopbackApp(std::move(identity), std::move(customize), gateway_->port(), *hostPasswords_);
  }

  // The viewer asks for the host by its code; the host's user approves with the clipboard.
  void connectWithClipboard() {
    host_->showMainWindow();
    viewer_->showMainWindow();
    const std::string code = testing::waitUntilRegistered(*host_, *viewer_);
    ASSERT_EQ(code.size(), 9u) << host_->model().registration().state().status.toStdString() << " / "
        << viewer_->model().registration().state().status.toStdString();
    MacConnectLaunch::shared().start({code, std::nullopt, std::nullopt, SessionRoutePolicy::direct},
                                     viewer_->model());
    ASSERT_TRUE(testing::pumpUntil([&] { return host_->model().incoming().awaitingApproval(); }, 30s))
        << viewer_->model().registration().state().status.toStdString();
    host_->model().incoming().approve(host_->model().incoming().prompt()->id, true, std::nullopt, true);
    ASSERT_TRUE(testing::pumpUntil([&] { return viewerClipboard().state().canSend() && hostBox().canSend(); },
                                   kSessionLimit))
        << "viewer: " << viewerClipboard().state().message.toStdString()
        << " / host: " << hostBox().state().message.toStdString();
    // The viewer window shows the session with its toolbar.
    ASSERT_TRUE(testing::pumpUntil([&] { return viewerWindow() && viewerWindow()->sessionView(); }, kSessionLimit));
  }

  MacViewerWindow* viewerWindow() {
    return qobject_cast<MacViewerWindow*>(
        viewer_->windows().existing(QString::fromLatin1(KeloWindowCoordinator::viewerWindowID)));
  }

  // The viewer window's clipboard sheet, opened from the toolbar's "클립보드" button.
  QWidget* sheet() {
    auto* window = viewerWindow();
    if (!window || !window->sessionView()) return nullptr;
    RemoteSessionView& session = *window->sessionView();
    if (!session.showingClipboard()) {
      // The toolbar comes in when the pointer reaches the top of the window.
      session.hoverToolbar(true);
      press(&session, "remote-clipboard");
      if (HasFatalFailure()) return nullptr;
    }
    return session.clipboardSheet();
  }
  // The host's clipboard box on its settings page.
  QWidget* hostSettings() {
    host_->perform(MacDesktopActions::Action::showSettings);
    return host_->windows().existing(QString::fromLatin1(KeloWindowCoordinator::mainWindowID));
  }
  // Presses `name` in `window` as the user would: once it is enabled and laid out where it can be
  // seen. A page just switched to is laid out on the next turn of the event loop; until then its
  // buttons may have no height and a click misses them.
  void press(QWidget* window, const char* name) {
    ASSERT_NE(window, nullptr) << name;
    auto* button = window->findChild<QAbstractButton*>(QString::fromLatin1(name));
    ASSERT_NE(button, nullptr) << name;
    ASSERT_TRUE(testing::pumpUntil([&] {
      return button->isEnabled() && button->visibleRegion().contains(button->rect().center());
    })) << name << " stays disabled or out of sight";
    bool clicked = false;
    const auto heard = QObject::connect(button, &QAbstractButton::clicked, [&] { clicked = true; });
    QTest::mouseClick(button, Qt::LeftButton);
    QObject::disconnect(heard);
    ASSERT_TRUE(clicked) << name << " did not take the click";
  }

  ViewerClipboardModel& viewerClipboard() { return viewer_->model().clipboard(); }
  IncomingClipboardModel& hostBox() { return host_->model().incomingClipboard(); }

  // The other application copies; returns once this process's clipboard has heard of it.
  void copy(testing::X11ClipboardPeer::Targets targets) {
    const auto before = AppleClipboardAdapter::changeCount();
    ASSERT_TRUE(peer_->own(std::move(targets)));
    ASSERT_TRUE(testing::pumpUntil([&] { return AppleClipboardAdapter::changeCount() != before; }));
  }
  void copyText(const std::string& text) { copy({{kUTF8, bytesOf(text)}}); }

  // What the other application pastes; the event loop keeps running, since the owner may be us.
  std::optional<Bytes> paste(const std::string& target) {
    auto future = peer_->read(target);
    if (!testing::pumpUntil([&] { return testing::arrives(future, 0ms); })) return std::nullopt;
    return future.get();
  }

  // The viewer sends what the other application copied; the host holds it once it arrived.
  void viewerSends() {
    ASSERT_NO_FATAL_FAILURE(press(sheet(), "clipboard-send"));
    ASSERT_TRUE(testing::pumpUntil([&] { return hostBox().state().hasReceived; }, 20s))
        << viewerClipboard().state().message.toStdString();
    ASSERT_TRUE(testing::pumpUntil([&] { return !viewerClipboard().state().readPending; }));
    EXPECT_EQ(viewerClipboard().state().message, "클립보드 전송 완료 · 상대 적용 여부는 별도 확인이 필요합니다.");
  }
  // The host applies what it holds, after the other application copied something else.
  void hostApplies() {
    copyText("host's own");
    ASSERT_NO_FATAL_FAILURE(press(hostSettings(), "incoming-clipboard-apply"));
    EXPECT_EQ(hostBox().state().message, "이 컴퓨터 클립보드에 복사했습니다. 앱에서의 붙여넣기는 별도입니다.");
    EXPECT_FALSE(hostBox().state().hasReceived) << "applied content is used up";
  }
  // The host's box sends what the other application copied; the viewer holds `expected`.
  void hostSends(const PSCClipboardContent& expected) {
    ASSERT_NO_FATAL_FAILURE(press(hostSettings(), "incoming-clipboard-send"));
    ASSERT_TRUE(testing::pumpUntil(
        [&] {
          const auto& received = viewerClipboard().state().received;
          return received && *received == expected;
        },
        20s))
        << hostBox().state().message.toStdString();
    ASSERT_TRUE(testing::pumpUntil([&] { return !hostBox().state().busy(); }));
    EXPECT_EQ(hostBox().state().message, "전송 완료 · 상대 OS 적용이나 붙여넣기 성공은 별도입니다.");
  }
  void viewerApplies() {
    copyText("viewer's own");
    ASSERT_NO_FATAL_FAILURE(press(sheet(), "clipboard-apply"));
    EXPECT_EQ(viewerClipboard().state().message, "상대 클립보드를 이 기기에 복사했습니다.");
  }

  std::unique_ptr<testing::X11ClipboardPeer> peer_;
  std::unique_ptr<testing::TestHostPasswords> hostPasswords_;
  std::unique_ptr<testing::TestGateway> gateway_;
  std::unique_ptr<KeloMacApp> host_;
  std::unique_ptr<KeloMacApp> viewer_;
};

TEST_F(ClipboardEndToEndTest, TextAndImagesCrossBothWays) {
  ASSERT_NO_FATAL_FAILURE(connectWithClipboard());

  // Viewer to host.
  copyText("뷰어에서 복사한 글");
  ASSERT_NO_FATAL_FAILURE(viewerSends());
  ASSERT_NO_FATAL_FAILURE(hostApplies());
  EXPECT_EQ(paste(kUTF8), bytesOf("뷰어에서 복사한 글"));

  const Bytes red = pngBytes(Qt::red);
  copy({{kPNG, red}});
  ASSERT_NO_FATAL_FAILURE(viewerSends());
  ASSERT_NO_FATAL_FAILURE(hostApplies());
  EXPECT_EQ(paste(kPNG), red);

  // Host to viewer.
  copyText("호스트에서 복사한 글");
  ASSERT_NO_FATAL_FAILURE(hostSends(PSCClipboardContent::text("호스트에서 복사한 글")));
  ASSERT_NO_FATAL_FAILURE(viewerApplies());
  EXPECT_EQ(paste(kUTF8), bytesOf("호스트에서 복사한 글"));

  const Bytes blue = pngBytes(Qt::blue);
  copy({{kPNG, blue}});
  ASSERT_NO_FATAL_FAILURE(hostSends(PSCClipboardContent::png(blue)));
  ASSERT_NO_FATAL_FAILURE(viewerApplies());
  EXPECT_EQ(paste(kPNG), blue);

  // The sheet and the host's box as the users see them in the live session.
  testing::saveScreenshot(*sheet(), "e2e-clipboard-viewer-sheet.png");
  testing::saveScreenshot(*hostSettings(), "e2e-clipboard-host-box.png");
  // The host's notice no longer denies the clipboard the user approved.
  EXPECT_TRUE(host_->model().incoming().state().message.endsWith(
      QStringLiteral("텍스트·PNG 클립보드는 설정의 ‘보내기’·‘적용’ 버튼을 누를 때만 주고받습니다.")))
      << host_->model().incoming().state().message.toStdString();
  if (auto* box = host_->windows().existing(QString::fromLatin1(KeloWindowCoordinator::sessionWindowID))) {
    testing::saveScreenshot(*box, "e2e-clipboard-host-session-box.png");
  }
}

// The text limit holds on whichever side reads the clipboard: refused before anything is sent.
TEST_F(ClipboardEndToEndTest, TextUpToTheLimitCrossesAndMoreOrANulIsRefusedWhereItIsRead) {
  ASSERT_NO_FATAL_FAILURE(connectWithClipboard());
  struct Case {
    const char* name;
    std::string text;
    bool passes;
  };
  const std::vector<Case> cases{
      {"102,400 bytes", utf8OfSize(102'400), true},
      {"102,401 bytes", utf8OfSize(102'401), false},
      {"a NUL", std::string("before\0after", 12), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // From the viewer.
    copyText(c.text);
    if (c.passes) {
      ASSERT_NO_FATAL_FAILURE(viewerSends());
      ASSERT_NO_FATAL_FAILURE(hostApplies());
      EXPECT_EQ(paste(kUTF8), bytesOf(c.text));
    } else {
      // The read starts at once; once it has ended, its outcome is shown.
      ASSERT_NO_FATAL_FAILURE(press(sheet(), "clipboard-send"));
      ASSERT_TRUE(testing::pumpUntil([&] { return !viewerClipboard().state().readPending; }));
      EXPECT_EQ(viewerClipboard().state().message, kFormatNotice);
      EXPECT_FALSE(hostBox().state().hasReceived);
    }

    // From the host.
    copyText(c.text);
    if (c.passes) {
      ASSERT_NO_FATAL_FAILURE(hostSends(PSCClipboardContent::text(c.text)));
      ASSERT_NO_FATAL_FAILURE(viewerApplies());
      EXPECT_EQ(paste(kUTF8), bytesOf(c.text));
    } else {
      const auto before = viewerClipboard().state().received;
      ASSERT_NO_FATAL_FAILURE(press(hostSettings(), "incoming-clipboard-send"));
      ASSERT_TRUE(testing::pumpUntil([&] { return !hostBox().state().busy(); }));
      EXPECT_EQ(hostBox().state().message, kFormatNotice);
      EXPECT_EQ(viewerClipboard().state().received, before) << "nothing new reached the viewer";
    }
  }
}

}  // namespace
}  // namespace velmora
