#include "Support/Qt/QtTestApplication.hpp"

#include <QApplication>

namespace velmora::testing {

QCoreApplication& qtTestApplication() {
  static QCoreApplication* application = []() -> QCoreApplication* {
    if (auto* existing = QCoreApplication::instance()) return existing;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "velmora-ui-tests";
    static char* argv[] = {name, nullptr};
    // Left to the end of the process: destroying it would race the statics of other tests.
    return new QApplication(argc, argv);
  }();
  return *application;
}

}  // namespace velmora::testing
