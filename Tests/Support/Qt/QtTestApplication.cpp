#include "Support/Qt/QtTestApplication.hpp"

#include <QGuiApplication>

namespace velmora::testing {

namespace {

QCoreApplication* makeGuiApplication(int& argc, char** argv) { return new QGuiApplication(argc, argv); }

// Constant-initialised, so a maker set from another file's static initialiser is never undone.
constinit QtTestApplicationMaker applicationMaker = nullptr;

}  // namespace

void setQtTestApplicationMaker(QtTestApplicationMaker maker) { applicationMaker = maker; }

QCoreApplication& qtTestApplication() {
  static QCoreApplication* application = []() -> QCoreApplication* {
    if (auto* existing = QCoreApplication::instance()) return existing;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "velmora-ui-tests";
    static char* argv[] = {name, nullptr};
    // Left to the end of the process: destroying it would race the statics of other tests.
    return (applicationMaker ? applicationMaker : makeGuiApplication)(argc, argv);
  }();
  return *application;
}

}  // namespace velmora::testing
