#pragma once

#include <memory>
#include <string>

namespace velmora::testing {

class ChildProcess;

// A real window manager (openbox) on a test's X server, so that windows get the desktop's own
// frame as a user sees them. Stopped on destruction; dies with the test process.
class WindowManagerProcess {
 public:
  // Null when openbox is missing or does not take the display within a few seconds; `error` says why.
  static std::unique_ptr<WindowManagerProcess> start(const std::string& display, std::string* error = nullptr);
  ~WindowManagerProcess();
  WindowManagerProcess(const WindowManagerProcess&) = delete;
  WindowManagerProcess& operator=(const WindowManagerProcess&) = delete;

 private:
  explicit WindowManagerProcess(std::unique_ptr<ChildProcess> process);
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace velmora::testing
