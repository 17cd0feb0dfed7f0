#pragma once

#include <functional>

namespace velmora {

class KeloMacApp;

// The application's process from launch to quit: installation settings, the Qt application, the
// application object and its main window. `started`, when given, sees the application once its
// main window is shown (a test build hangs its automation on it); the shipped binary gives none.
int runApplication(int argc, char** argv, const std::function<void(KeloMacApp&)>& started = {});

}  // namespace velmora
