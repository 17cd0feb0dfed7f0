#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class X11Error {
  unavailable,       // the display cannot be opened or the connection broke
  extensionMissing,  // the server lacks an extension this needs
  requestFailed,     // the server refused or could not answer a request
  invalidGeometry,   // a rectangle outside the screen or of an unusable size
};

std::string_view toString(X11Error error);

// A rectangle of the root window in pixels.
struct X11Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const X11Rect&) const = default;
};

// One monitor as RandR reports it. `id` is the monitor's name atom: stable while the monitor
// exists, never 0, distinct between monitors.
struct X11Monitor {
  std::uint32_t id = 0;
  std::string name;
  X11Rect bounds;
  bool primary = false;
  bool operator==(const X11Monitor&) const = default;
};

// One client connection to an X server, with the extensions the host uses looked up once.
// Requests may be made from any thread (xcb serialises them); each capture source and each input
// poster opens its own connection so that their events never mix.
class X11Connection {
 public:
  // An empty name means $DISPLAY.
  static std::expected<std::shared_ptr<X11Connection>, X11Error> open(const std::string& display = {});

  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  int screenWidth() const;
  int screenHeight() const;
  int rootDepth() const;

  bool hasSharedMemory() const;
  bool hasRandR() const;  // version 1.5 or later: monitors
  bool hasXFixes() const;
  bool hasXTest() const;
  bool hasDamage() const;

  // True once the connection has broken; it never recovers.
  bool failed() const;
  // Breaks the connection from any thread: a request waiting on a server that stopped answering
  // returns, and every later one fails at once.
  void interrupt();

  // Monitors with the primary one first and the others by ascending id. Without RandR monitors
  // the whole screen is one monitor named "screen".
  std::expected<std::vector<X11Monitor>, X11Error> monitors() const;

  // Reads one pixel of the root window: the screen can be captured.
  bool canReadRoot() const;

  struct Native;  // xcb handles; see X11Native.hpp, for the platform layer's own sources only
  Native& native() const { return *native_; }

 private:
  explicit X11Connection(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

// Orders a monitor list as the display catalog wants it: primary first, then ascending id.
void sortMonitors(std::vector<X11Monitor>& monitors);

}  // namespace velmora
