// The remote session view over a model on a scripted engine and a settings file of the test's own:
// what the view hands the video view it builds for each connection.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include <optional>
#include <string>

#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloAppleUI/RemoteSessionView.hpp"
#include "KeloAppleUI/RemoteVideoView.hpp"
#include "KeloMacCore/Platform/UserDefaults.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

using Mode = MobilePointerMode;

TEST(RemoteSessionView, HandsTheKeptPointerModeToEveryVideoViewItBuilds) {
  struct Case {
    const char* what;
    std::optional<std::string> kept;
    Mode mode;
  };
  const Case cases[] = {
      {"nothing kept", std::nullopt, Mode::direct},
      {"trackpad", "trackpad", Mode::trackpad},
      {"direct", "direct", Mode::direct},
      {"not a raw value", "Trackpad", Mode::direct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDirectory folder;
    UserDefaults defaults(folder.path() / "defaults.json");
    if (c.kept) {
      ASSERT_TRUE(defaults.setString("viewer.mobilePointerMode", *c.kept));
    }
    testing::RegisteredModel f({.defaults = &defaults});
    RemoteSessionView view(*f.model, nullptr, {}, LiveVideoSurfaceKind::raster);
    ASSERT_NE(view.videoView(), nullptr);
    EXPECT_EQ(view.videoView()->mobilePointerMode(), c.mode);
    // A new connection builds a new video view.
    const QPointer<RemoteVideoView> first = view.videoView();
    f.model->viewer().connectTarget("123456789", std::nullopt, "", std::nullopt, SessionRouteMode::direct, false);
    f.flush();
    // The old view goes once the event loop is back, never while it may still paint.
    ASSERT_NE(view.videoView(), first.data());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(first.isNull());
    ASSERT_NE(view.videoView(), nullptr);
    EXPECT_EQ(view.videoView()->mobilePointerMode(), c.mode);
    f.model->viewer().stop();
    f.flush();
  }
}

}  // namespace
}  // namespace velmora
