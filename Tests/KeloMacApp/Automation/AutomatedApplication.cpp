// The application exactly as shipped, plus the automation channel the whole-application tests
// drive it through; a test tool, never installed.
#include <QDir>

#include "KeloMacApp/ApplicationMain.hpp"
#include "KeloMacApp/Automation/AutomationServer.hpp"
#include "KeloMacApp/KeloMacApp.hpp"

int main(int argc, char** argv) {
  return velmora::runApplication(argc, argv, [](velmora::KeloMacApp& app) {
    // A child of the application: it closes, and its socket goes, when the application does.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    new velmora::AutomationServer(app, QDir(runtime).filePath("velmora-automation"), &app);
  });
}
