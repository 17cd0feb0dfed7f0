#pragma once

#include <memory>
#include <string>

namespace velmora::testing {

class ChildProcess;

// A private X server for one test suite: Xvfb on a display number it picks itself, with the
// extensions the host needs. Stopped (and reaped) on destruction; dies with the test process.
class XvfbServer {
 public:
  struct Options {
    int width = 1920;
    int height = 1080;
    int depth = 24;
    bool sharedMemory = true;  // false starts the server without MIT-SHM
    bool xtest = true;         // false starts the server without XTEST: no injected input
    bool resetWhenIdle = false;  // true: Xvfb's own default, a reset whenever its last client leaves
  };

  // Null when Xvfb cannot be started; `error` then says why.
  static std::unique_ptr<XvfbServer> start(const Options& options, std::string* error = nullptr);
  static std::unique_ptr<XvfbServer> start(std::string* error = nullptr) { return start(Options{}, error); }

  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N", for X11Connection::open and the test clients.
  const std::string& display() const { return display_; }

  // Stops the server answering (SIGSTOP) as a hung server would, and lets it go on again.
  void freeze();
  void thaw();

 private:
  XvfbServer(std::unique_ptr<ChildProcess> process, std::string display);

  std::unique_ptr<ChildProcess> process_;
  std::string display_;
};

}  // namespace velmora::testing
