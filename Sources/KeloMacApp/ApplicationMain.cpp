#include "KeloMacApp/ApplicationMain.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDir>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "KeloAppleUI/KeloStandardDialogs.hpp"
#include "KeloMacApp/KeloMacApp.hpp"
#include "KeloMacApp/KeloSingleInstance.hpp"
#include "KeloMacApp/LocalFolderURL.hpp"
#include "KeloMacApp/UnixSignalQuit.hpp"
#include "KeloMacCore/BuildInfo.hpp"
#include "KeloMacCore/BuildStamp.hpp"
#include "KeloMacCore/Engine/Facade/KeloRegistrationRules.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/InstallationSettings.hpp"
#include "KeloMacCore/Platform/ProcessAllocator.hpp"
#include "KeloMacCore/Platform/X11Permissions.hpp"

extern char** environ;

namespace {

std::map<std::string, std::string, std::less<>> environment() {
  std::map<std::string, std::string, std::less<>> values;
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* begin = *entry;
    const char* separator = std::strchr(begin, '=');
    if (separator) values.emplace(std::string(begin, separator), std::string(separator + 1));
  }
  return values;
}

}  // namespace

namespace velmora {

int runApplication(int argc, char** argv, const std::function<void(KeloMacApp&)>& started) {
  tuneProcessAllocator();
  // The runtime outlives the application object: quitting stops every engine first.
  DispatchRuntime runtime;
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("velmora %s (build %s, %s)\n", buildinfo::kShortVersion, buildinfo::kBuildNumber, buildinfo::kBuildStamp);
    return 0;
  }
  auto settings = InstallationSettings::load();
  if (!settings) {
    std::fprintf(stderr, "velmora: %s\n", settings.error().description().c_str());
    return 1;
  }
  KeloRegistrationRules::configure(*settings);

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Velmora"));
  // The desktop matches the windows to the installed entry and its icon by this name.
  QGuiApplication::setDesktopFileName(QStringLiteral("ai.zentiq.velmora"));
  QApplication::setQuitOnLastWindowClosed(false);
  KeloStandardDialogs::installKorean();

  // A second start hands its arguments to the running application, which shows its main window.
  KeloSingleInstance instance(qEnvironmentVariable("XDG_RUNTIME_DIR"));
  const auto claim = instance.claim(QCoreApplication::arguments().mid(1));
  if (claim.outcome == KeloSingleInstance::Outcome::handedOver) return 0;
  if (claim.outcome == KeloSingleInstance::Outcome::failed) {
    std::fprintf(stderr, "velmora: %s\n", claim.error.toLocal8Bit().constData());
    return 1;
  }

  const std::vector<std::string> arguments(argv, argv + argc);
  KeloMacApp::Options options;
  options.launch.autoRegister = KeloRegistrationRules::shouldAutoRegister(arguments, environment());
  options.systemBus = QDBusConnection::systemBus();
  options.environment.installation = *settings;
  // A viewer admitted by password gets input when the display takes injected input, and the
  // user's home folder; the application checks the passwords against its host passwords.
  options.environment.hosting = KeloEngineFacade::Environment::Hosting{
      {},
      [] { return X11Permissions::accessibilityTrusted(); },
      [] { return std::optional<std::string>(localFolderURL(QDir::homePath())); },
      {},    // the application posts each file activity to its transfer panel
      {}};   // the line relay's standard port
  KeloMacApp app(std::move(options));
  UnixSignalQuit stopRequests([&app] { app.quit(); });
  QObject::connect(&instance, &KeloSingleInstance::activated, &app, [&app] { app.showMainWindow(); });
  app.showMainWindow();
  if (started) started(app);
  return QApplication::exec();
}

}  // namespace velmora
