#pragma once

// What the application's end-to-end tests share: the application on the process's private Xvfb,
// and an engine that hosts an X display on loopback.
#include <QApplication>

#include <cstdlib>
#include <optional>
#include <string>

#include "KeloMacApp/DesktopTestSupport.hpp"
#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"
#include "KeloMacCore/Host/MacIncomingScreenResource.hpp"
#include "Support/Qt/XvfbQtApplication.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora::testing {

// Preferences go to the test's own folder, never the user's, and closing every window quits
// nothing.
class ApplicationOnXvfbTest : public XvfbQtTest {
 protected:
  void SetUp() override {
    XvfbQtTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ::setenv("XDG_CONFIG_HOME", (config_.path() / "config").c_str(), 1);
    QApplication::setQuitOnLastWindowClosed(false);
  }

  test::TempDirectory config_;
};

// The engine hosts `display`, listening on loopback: a viewer proving one of `passwords` is
// admitted with input and no folder, any other is asked about.
inline void hostDisplay(KeloDirectViewerSession::Configuration& c, const std::string& display,
                        TestHostPasswords& passwords) {
  MacIncomingScreenResource::Options screen;
  screen.display = display;
  screen.listenAddress = "127.0.0.1";
  KeloIncomingPolicy policy([&passwords] { return passwords.passwords.pskList(); }, [] { return true; },
                            [] { return std::optional<std::string>(); });
  c.incomingHost = KeloIncomingHostOptions{std::move(policy), MacIncomingScreenResource::prepareHook(screen),
                                           MacIncomingScreenResource::preparePunchHook(screen)};
}

}  // namespace velmora::testing
