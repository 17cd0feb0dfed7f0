#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "KeloMacCore/Admission/KeloIncomingFailure.hpp"
#include "KeloMacCore/Admission/MacHostPermit.hpp"
#include "KeloMacCore/Input/HostInputIngress.hpp"
#include "KeloMacCore/Input/MacHostInputController.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"

namespace velmora {

// What the input path reads of the running stream: its revision and the streamed display.
struct MacInputStreamContext {
  std::uint64_t revision = 0;
  std::uint32_t displayID = 0;
  int width = 0;  // captured pixels
  int height = 0;
  bool operator==(const MacInputStreamContext&) const = default;
};

// Open until the bridge closes; shared by the bridge and its sink. Only ever goes from open to closed.
struct MacInputGate {
  mutable std::mutex mutex;
  bool active = true;
  bool isActive() const {
    std::lock_guard lock(mutex);
    return active;
  }
};

struct MacApprovedInputBridgeOptions {
  std::chrono::milliseconds watchdog{250};
  const Clock* clock = nullptr;  // uptime for the bucket and the mapper; the system clock if none
  // Runs on the bridge's queue at every watchdog tick (force false) and when it closes (force true).
  std::function<void(bool force)> housekeeping;
};

// The only way a viewer's input reaches this machine in one approved session. Admits every
// message through a token bucket before queueing any work, runs the controller on its own queue,
// watches consent and trust every quarter second and after every message, and closes for good
// when either is lost, when admission or processing fails, or when the session ends, releasing
// whatever the viewer still holds.
class MacApprovedInputBridge : public std::enable_shared_from_this<MacApprovedInputBridge> {
 public:
  using Geometry = std::function<std::expected<MacHostInputGeometry, PSCHostInputError>(const MacInputStreamContext&)>;
  using DisabledHandler = std::function<void(bool cleanupIncomplete)>;
  using Error = std::variant<KeloIncomingFailure, PSCHostInputError>;

  static constexpr std::chrono::milliseconds watchdogInterval{250};  // the options' default
  static constexpr double doubleClickInterval = 0.5;
  static constexpr int messageOverhead = 128;  // bytes charged on top of a message body
  static constexpr std::uint8_t committedTextKind = 0x41;
  // Borrowed text key codes are given back once nothing was typed for this long.
  static constexpr std::chrono::milliseconds textKeymapHold{200};

  using Options = MacApprovedInputBridgeOptions;

  // The production bridge: XTest on its own connection to `display` (empty: $DISPLAY). Refuses
  // with permission_denied unless the permit is valid, granted input and XTEST answers.
  static std::expected<std::shared_ptr<MacApprovedInputBridge>, Error> system(const MacHostPermit& permit,
                                                                              DisabledHandler onDisabled,
                                                                              const std::string& display = {},
                                                                              Options options = {});

  static std::expected<std::shared_ptr<MacApprovedInputBridge>, KeloIncomingFailure> make(
      std::uint32_t epoch, std::shared_ptr<MacInputGate> gate, std::function<bool()> consent,
      std::function<bool()> trusted, Geometry geometry, MacHostInputSubmit submit, DisabledHandler onDisabled,
      bool startTimer, Options options = {});
  ~MacApprovedInputBridge();

  // Both are called on the host transport's queue and return at once.
  void configure(const MacInputStreamContext& context);
  void receive(const PSCTCPMessage& message, const MacInputStreamContext& context);
  // Closes the bridge; any number of times, from any queue. onDisabled runs once.
  void disable();

  // Gate open and consent held.
  bool inputAuthorized() const;
  const DispatchQueue& queue() const;
  const HostInputIngress& ingress() const;

  struct State;

 private:
  explicit MacApprovedInputBridge(std::unique_ptr<State> state);
  friend struct MacApprovedInputBridgeAccess;
  std::unique_ptr<State> state_;
};

}  // namespace velmora
