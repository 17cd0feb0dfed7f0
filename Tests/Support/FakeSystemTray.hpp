#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::testing {

// A tray host of the X desktop as panels are: it takes the system tray selection of screen 0,
// announces itself to the clients on the root window, and records the icons that ask to dock.
// One thread drives it.
class FakeSystemTray {
 public:
  static std::unique_ptr<FakeSystemTray> start(const std::string& display, std::string* error = nullptr);
  ~FakeSystemTray();
  FakeSystemTray(const FakeSystemTray&) = delete;
  FakeSystemTray& operator=(const FakeSystemTray&) = delete;

  // Reads what has arrived, without waiting; the icons' process runs its own event loop meanwhile.
  void pump();
  // The windows of the icons that asked to dock, in order.
  const std::vector<std::uint32_t>& docked() const { return docked_; }
  // Takes the icon `window` into the panel as a tray does: reparented into a shown slot of
  // `size` pixels at (x, y) of the screen and shown there. False when the X server refused.
  bool embed(std::uint32_t window, int x, int y, int size);
  // True once the embedded icon is shown on the screen.
  bool shown(std::uint32_t window);
  // A press and release of `button` (1 left, 3 right) at (x, y) of the screen, as the user's hand
  // makes them.
  void click(int x, int y, std::uint8_t button);

 private:
  struct Impl;
  explicit FakeSystemTray(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  std::vector<std::uint32_t> docked_;
};

}  // namespace velmora::testing
