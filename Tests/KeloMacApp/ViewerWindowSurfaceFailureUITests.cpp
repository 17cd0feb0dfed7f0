// The viewer window when its live surface cannot draw a frame, on each surface under Xvfb (OpenGL
// through Mesa), over a scripted engine: the frame reaches the surface through the model as a
// decoded one would, the surface's failure ends the session, and the window shows the failure page
// with the renderer's text. The failure starts inside the surface's paint, and ending the session
// rebuilds the session view's video: nothing may be deleted while it paints.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <string>

#include "KeloAppleUI/LiveVideoSurfaceChoice.hpp"
#include "KeloAppleUI/RemoteSessionView.hpp"
#include "KeloAppleUI/RemoteVideoView.hpp"
#include "KeloAppleUI/WinViewerBackdrop.hpp"
#include "KeloMacApp/MacViewerWindow.hpp"
#include "KeloMacApp/ViewerWindowTestSupport.hpp"
#include "Support/Qt/XvfbQtApplication.hpp"
#include "Support/ScreenshotFolder.hpp"
#include "Support/UnconvertedVideoFrame.hpp"

namespace velmora {
namespace {

using Page = ViewerWindowPages::Page;
using testing::OddVideoLayout;

// A flat BGRA picture the surfaces draw.
AppleDecodedVideoFrame grey(std::uint32_t sequence) {
  auto buffer = ApplePixelBuffer::allocate(640, 360, ApplePixelFormat::bgra);
  EXPECT_TRUE(buffer);
  for (int y = 0; y < 360; ++y)
    std::fill_n(buffer->mutableData(0) + y * buffer->bytesPerRow(0), 640 * 4, std::uint8_t(120));
  return {*buffer, 0, sequence};
}

class ViewerWindowSurfaceFailureTest : public testing::XvfbQtTest,
                                       public ::testing::WithParamInterface<LiveVideoSurfaceKind> {
 protected:
  void SetUp() override {
    XvfbQtTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ::setenv(std::string(LiveVideoSurfaceChoice::environmentVariable).c_str(),
             std::string(toString(GetParam())).c_str(), 1);
    f = std::make_unique<testing::ViewerFixture>();
    window = std::make_unique<MacViewerWindow>(*f->model, *f->launch,
                                               std::make_unique<testing::ManualModelTimers>(f->time));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  void TearDown() override {
    window.reset();
    f.reset();
    ::unsetenv(std::string(LiveVideoSurfaceChoice::environmentVariable).c_str());
  }
  void settle() {
    f->flush();
    window->refresh();
  }
  // Connected and streaming, showing `frame` once the window is on the session view.
  void live(AppleDecodedVideoFrame frame) {
    f->launch->start(testing::ViewerFixture::request("123456789"), *f->model);
    settle();
    f->streaming();
    f->frame(std::move(frame));
    settle();
  }
  QString text(const char* name) const {
    auto* label = window->findChild<QLabel*>(QString::fromLatin1(name));
    return label && label->isVisibleTo(window.get()) ? label->text() : QString();
  }
  std::string renderersText() const {
    return GetParam() == LiveVideoSurfaceKind::openGL ? "invalid texture" : "invalid frame";
  }

  std::unique_ptr<testing::ViewerFixture> f;
  std::unique_ptr<MacViewerWindow> window;
};

TEST_P(ViewerWindowSurfaceFailureTest, AFrameTheSurfaceCannotDrawEndsTheSessionOnTheFailurePage) {
  struct Case {
    const char* name;
    bool drawnFirst;  // a picture was on screen before the frame that fails
    OddVideoLayout layout;
    int width, height;
  };
  const Case cases[] = {
      {"first-frame-yuv444p-odd", false, OddVideoLayout::yuv444p, 17, 9},
      {"after-a-picture-yuv420p10", true, OddVideoLayout::yuv420p10, 1280, 720},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int stops = f->engine->stopViewers;
    // A layout the decoder converts, handed to the surface as libavcodec decoded it.
    auto undrawable =
        testing::unconvertedFrame(c.layout, c.width, c.height, testing::OddVideoPicture::solid(0x3080C0), 7);
    live(c.drawnFirst ? grey(6) : undrawable);
    if (c.drawnFirst) {
      ASSERT_TRUE(testing::pumpUntil([&] {
        auto* session = window->sessionView();
        return session && session->videoView()->presentedFrames() > 0;
      }));
      EXPECT_EQ(window->sessionView()->videoView()->surface().kind(), GetParam());
      f->frame(undrawable);
    }

    // The surface's paint fails (its text names the surface's renderer); the session ends and the
    // window leaves the session view.
    ASSERT_TRUE(testing::pumpUntil([&] { return f->engine->stopViewers > stops && window->page() == Page::failure; }))
        << "page " << int(window->page());
    settle();
    EXPECT_EQ(window->sessionView(), nullptr);
    EXPECT_EQ(f->engine->stopViewers, stops + 1) << "the model stopped the session once";
    EXPECT_FALSE(f->model->viewer().state().visible);
    const std::string error = "영상 표시 실패: " + renderersText();
    EXPECT_EQ(f->model->registration().state().error.toStdString(), error);
    EXPECT_EQ(text("viewer-failure-title").toStdString(), "연결이 종료되었습니다");
    EXPECT_EQ(text("viewer-failure-message").toStdString(), error);
    auto badges = window->findChildren<WinLockBadge*>();
    EXPECT_TRUE(std::any_of(badges.begin(), badges.end(), [&](WinLockBadge* badge) {
      return badge->isVisibleTo(window.get()) && badge->symbol() == "exclamationmark";
    })) << "a failure, not a plain end";
    // Whatever the old surface still had queued finds nothing to reach.
    settle();
    EXPECT_EQ(window->page(), Page::failure);
    EXPECT_EQ(f->engine->stopViewers, stops + 1);
    window->grab().save(QString::fromStdString(
        testing::screenshotPath(std::string("viewer-surface-failure-") + c.name + "-" +
                                std::string(toString(GetParam())) + ".png")
            .string()));
  }
}

INSTANTIATE_TEST_SUITE_P(Surfaces, ViewerWindowSurfaceFailureTest,
                         ::testing::Values(LiveVideoSurfaceKind::openGL, LiveVideoSurfaceKind::raster),
                         [](const auto& info) { return std::string(toString(info.param)); });

}  // namespace
}  // namespace velmora
