#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <variant>

#include "KeloMacCore/Input/MacHostInputMapper.hpp"
#include "KeloMacCore/Wire/PSCTCPMessage.hpp"

namespace velmora {

enum class MacInputSubmissionError {
  authorizationLost,  // consent or trust gone before the event was posted
  invalidCleanup,     // a cleanup may only release a key or a button
  postingFailed,      // the X server refused the event or went away
};

// Any failure on the way from a viewer message to posted input.
using MacHostInputFailure = std::variant<PSCHostInputError, MacInputSubmissionError>;

// Posts one event; `cleanup` marks a release made while closing.
using MacHostInputSubmit = std::function<std::expected<void, MacHostInputFailure>(const MacHostInputEvent&, bool cleanup)>;

// One stream configuration's input: checks each viewer message (epoch, authorization, sequence),
// decodes and maps it, submits the events and remembers which keys and buttons it really posted
// down, so that stop() releases exactly those. Used on the input bridge's queue only.
class MacHostInputController {
 public:
  static std::expected<MacHostInputController, PSCHostInputError> make(MacHostInputMapper mapper, std::uint32_t epoch,
                                                                       std::function<bool()> authorized,
                                                                       MacHostInputSubmit submit);

  // `now` is uptime in seconds. Unsupported packets are skipped; other failures stop the
  // controller (releasing what it posted) and are returned.
  std::expected<void, MacHostInputFailure> receive(const PSCTCPMessage& message, std::uint32_t epoch, double now);
  // Releases every key and button posted down; every release is tried, the last failure returned.
  std::expected<void, MacHostInputFailure> stop();

  bool stopped() const { return stopped_; }
  bool cleanupIncomplete() const { return cleanupIncomplete_; }
  std::optional<std::uint32_t> sequence() const { return sequence_; }

 private:
  MacHostInputController(MacHostInputMapper mapper, std::uint32_t epoch, std::function<bool()> authorized,
                         MacHostInputSubmit submit)
      : mapper_(std::move(mapper)), epoch_(epoch), authorized_(std::move(authorized)), submit_(std::move(submit)) {}

  void record(const MacHostInputEvent& event);

  struct Press {
    MacHostInputPoint point;
    int clicks = 1;
  };

  MacHostInputMapper mapper_;
  std::uint32_t epoch_;
  std::optional<std::uint32_t> sequence_;
  bool stopped_ = false;
  bool cleanupIncomplete_ = false;
  std::set<std::uint16_t> submittedKeys_;
  std::map<std::uint8_t, Press> submittedButtons_;
  std::optional<MacHostInputPoint> lastPoint_;
  std::function<bool()> authorized_;
  MacHostInputSubmit submit_;
};

// Whether the sequence number comes after the last one, modulo 2^32.
bool pscSequenceIsNewer(std::uint32_t sequence, std::uint32_t last);

}  // namespace velmora
