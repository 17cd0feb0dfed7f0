/*
 * Carries viewer input messages through to posted events for one epoch, and undoes what is still
 * pressed when it ends. receive() filters a message, decodes it, lets the mapper turn it into
 * events and submits them one by one, with record() noting each accepted one. stop() works from
 * those notes rather than from the mapper, whose held state can include events that were never
 * posted. Once stopped, a controller stays stopped and ignores further messages.
 */
#include "KeloMacCore/Input/MacHostInputController.hpp"

#include <vector>

// GCC 12 at -O2 reports the string of the event variant's text case as maybe-uninitialized when
// events of the other cases are copied into a vector; the case is never read there.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace velmora {
namespace {

// X key codes of the modifier keys, as stop() releases them last.
constexpr std::uint16_t kLeftControl = 37, kRightControl = 105, kLeftShift = 50, kRightShift = 62, kLeftAlt = 64,
                        kRightAlt = 108, kLeftMeta = 133, kRightMeta = 134;

bool isModifierCode(std::uint16_t code) {
  for (std::uint16_t m : {kLeftControl, kRightControl, kLeftShift, kRightShift, kLeftAlt, kRightAlt, kLeftMeta,
                          kRightMeta})
    if (code == m) return true;
  return false;
}

std::uint64_t flagsOf(const std::set<std::uint16_t>& keys) {
  std::uint64_t flags = 0;
  if (keys.contains(kLeftMeta) || keys.contains(kRightMeta)) flags |= MacHostInputFlags::command;
  if (keys.contains(kLeftShift) || keys.contains(kRightShift)) flags |= MacHostInputFlags::shift;
  if (keys.contains(kLeftAlt) || keys.contains(kRightAlt)) flags |= MacHostInputFlags::alternate;
  if (keys.contains(kLeftControl) || keys.contains(kRightControl)) flags |= MacHostInputFlags::control;
  return flags;
}

}  // namespace

// The difference wraps in 32 bits and its sign gives the order: after 0xFFFFFFFF, sequence 1 gives
// 2 and is newer. An equal number gives 0 and is not.
bool pscSequenceIsNewer(std::uint32_t sequence, std::uint32_t last) {
  return static_cast<std::int32_t>(sequence - last) > 0;
}

std::expected<MacHostInputController, PSCHostInputError> MacHostInputController::make(MacHostInputMapper mapper,
                                                                                      std::uint32_t epoch,
                                                                                      std::function<bool()> authorized,
                                                                                      MacHostInputSubmit submit) {
  if (epoch == 0) return std::unexpected(PSCHostInputError::malformed);
  return MacHostInputController(std::move(mapper), epoch, std::move(authorized), std::move(submit));
}

void MacHostInputController::record(const MacHostInputEvent& event) {
  if (const auto* button = std::get_if<MacHostInputEvent::Button>(&event.kind)) {
    lastPoint_ = button->point;
    if (button->down)
      submittedButtons_[button->id] = Press{button->point, button->clicks};
    else
      submittedButtons_.erase(button->id);
  } else if (const auto* move = std::get_if<MacHostInputEvent::Move>(&event.kind)) {
    lastPoint_ = move->point;
  } else if (const auto* key = std::get_if<MacHostInputEvent::Key>(&event.kind)) {
    if (key->down)
      submittedKeys_.insert(key->code);
    else
      submittedKeys_.erase(key->code);
  }
}

std::expected<void, MacHostInputFailure> MacHostInputController::receive(const PSCTCPMessage& message,
                                                                         std::uint32_t epoch, double now) {
  if (stopped_) return {};
  // A message for another epoch is refused without stopping, so keys already down stay down.
  if (epoch != epoch_) return std::unexpected(PSCHostInputError::malformed);
  // Lost authorization returns what stop() returns, which is success when the releases go through.
  if (!authorized_()) return stop();
  if (sequence_ && !pscSequenceIsNewer(message.sequence, *sequence_)) return {};

  auto packet = PSCHostInputPacket::decode(message);
  std::expected<std::vector<MacHostInputEvent>, PSCHostInputError> events =
      packet ? mapper_.map(*packet, now) : std::unexpected(packet.error());
  if (!events) {
    if (events.error() == PSCHostInputError::unsupported) {
      // An unsupported packet still uses up its number, so sending it again has no effect.
      sequence_ = message.sequence;
      return {};
    }
    (void)stop();
    return std::unexpected(events.error());
  }
  sequence_ = message.sequence;
  for (const auto& event : *events) {
    // One packet can yield several events, so authorization is asked again before each one.
    if (!authorized_()) return stop();
    if (auto posted = submit_(event, false); !posted) {
      (void)stop();
      return std::unexpected(posted.error());
    }
    // Noted only after the submit succeeded; a refused press must not be released later.
    record(event);
  }
  return {};
}

std::expected<void, MacHostInputFailure> MacHostInputController::stop() {
  if (stopped_) return {};
  // Set before any release, so a second call posts nothing, even after a failed cleanup.
  stopped_ = true;
  (void)mapper_.releaseAll();

  std::vector<MacHostInputEvent> releases;
  std::vector<std::uint16_t> order;
  // Plain keys go first, while their modifiers are still down: held codes 37 and 54 are released
  // as 54, then 37.
  for (std::uint16_t code : submittedKeys_)
    if (!isModifierCode(code)) order.push_back(code);
  for (std::uint16_t code : submittedKeys_)
    if (isModifierCode(code)) order.push_back(code);
  for (std::uint16_t code : order) {
    // Erased first, so the flags describe the keys still down after this release: 54 carries
    // control, 37 carries 0.
    submittedKeys_.erase(code);
    releases.push_back({MacHostInputEvent::Key{code, false, false}, flagsOf(submittedKeys_)});
  }
  // Released at the last known position, so a drag ends where the pointer is and not back at the
  // press.
  for (const auto& [id, press] : submittedButtons_)
    releases.push_back({MacHostInputEvent::Button{id, false, lastPoint_.value_or(press.point), press.clicks}, 0});
  submittedButtons_.clear();
  lastPoint_.reset();

  std::optional<MacHostInputFailure> failure;
  for (const auto& release : releases)
    if (auto posted = submit_(release, true); !posted) failure = posted.error();
  if (failure) {
    cleanupIncomplete_ = true;
    return std::unexpected(*failure);
  }
  return {};
}

}  // namespace velmora
