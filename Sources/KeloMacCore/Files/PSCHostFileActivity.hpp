#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmora {

class MainQueue;

// What the host's transfer panel shows of one transfer job of a viewer.
struct PSCHostFileActivity {
  bool receiving = false;  // a file coming into this machine
  std::string name;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool finished = false;
  bool failed = false;

  bool operator==(const PSCHostFileActivity&) const = default;
  // The name never appears: "<file name>" stands for it.
  std::string description() const;
};

// The in-process notification the panel observes; its object is a PSCHostFileActivity.
inline constexpr std::string_view keloHostFileActivity = "Velmora.hostFileActivity";

// Posts each activity on the main queue to the default notification centre. `main` must outlive
// every function made from it.
std::function<void(const PSCHostFileActivity&)> hostFileActivityPoster(MainQueue& main);

}  // namespace velmora
