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

 private:
  struct Impl;
  explicit FakeSystemTray(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  std::vector<std::uint32_t> docked_;
};

}  // namespace velmora::testing
