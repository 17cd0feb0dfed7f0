#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Engine/Facade/KeloSavedDevices.hpp"

namespace velmora {

class SavedDevicesModel;

// The recent-device record of an outgoing session, prepared when the session is asked for and
// written once, at the first picture shown of that viewer generation and session. A session that
// never shows a picture leaves no record. Main thread only.
class RecentDeviceRecorder {
 public:
  // Milliseconds since 1970 UTC.
  using Clock = std::function<std::int64_t()>;

  struct Pending {
    SavedDeviceAddress address;
    std::uint64_t generation = 0;
    std::uint32_t sessionID = 0;
    std::string requestedRoute;
    std::string codec;
  };

  RecentDeviceRecorder(SavedDevicesModel& devices, Clock now);

  // Scoped to the book's gateway as it is now; a code the book cannot hold leaves what was pending.
  void requested(const std::string& code, std::uint64_t generation, std::uint32_t sessionID,
                 std::string_view requestedRoute, std::string_view codec);
  // The viewer was reset: its session records nothing.
  void clear() { pending_.reset(); }
  // A picture of this generation and session was shown; true when the record was written.
  bool presented(std::uint64_t generation, std::uint32_t sessionID);

  const std::optional<Pending>& pending() const { return pending_; }

 private:
  SavedDevicesModel& devices_;
  Clock now_;
  std::optional<Pending> pending_;
};

}  // namespace velmora
