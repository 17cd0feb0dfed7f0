/*
 * When the process has no Qt application, this starts Xvfb, sets DISPLAY and QT_QPA_PLATFORM for
 * it and only then makes the application, which reads both on creation. Later calls find the
 * application and just report whether it runs on that server.
 */
#include "Support/Qt/XvfbQtApplication.hpp"

#include <QCoreApplication>
#include <QGuiApplication>

#include "Support/Qt/QtTestApplication.hpp"
#include "Support/XvfbServer.hpp"

namespace velmora::testing {
namespace {

std::string& display() {
  static std::string name;
  return name;
}

}  // namespace

XvfbQtApplication qtTestApplicationOnXvfb(std::string* why) {
  if (!QCoreApplication::instance()) {
    std::string error;
    // Kept until the process ends, like the application drawing on it; held by a static so that
    // the leak checker sees it reachable.
    static XvfbServer* server = nullptr;
    server = XvfbServer::start(&error).release();
    // No application has been made yet, so a later call tries again.
    if (!server) {
      if (why) *why = "Xvfb did not start: " + error;
      return XvfbQtApplication::noServer;
    }
    display() = server->display();
    qputenv("DISPLAY", display().c_str());
    qputenv("QT_QPA_PLATFORM", "xcb");
  }
  qtTestApplication();
  // xcb alone is not enough: an application made elsewhere may use xcb on another display, and
  // display() is then empty.
  if (QGuiApplication::platformName() == QStringLiteral("xcb") && !display().empty())
    return XvfbQtApplication::ready;
  if (why) *why = "the process's Qt application was made on another platform; run the test on its own";
  return XvfbQtApplication::otherPlatform;
}

const std::string& qtTestDisplay() { return display(); }

void XvfbQtTest::SetUp() {
  std::string why;
  const auto application = qtTestApplicationOnXvfb(&why);
  ASSERT_NE(application, XvfbQtApplication::noServer) << why;
  if (application == XvfbQtApplication::otherPlatform) GTEST_SKIP() << why;
}

}  // namespace velmora::testing
