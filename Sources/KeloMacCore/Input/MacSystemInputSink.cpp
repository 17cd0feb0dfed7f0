/*
 * Maps one event to a list of actions and hands them to the post callback in order, stopping at
 * the first refusal. Mapping finishes before anything is posted, so an event that cannot be mapped
 * leaves no partial input behind. Outside cleanup, authorization is asked for before entering run
 * and trust inside it, directly before posting.
 */
#include "KeloMacCore/Input/MacSystemInputSink.hpp"

#include "KeloMacCore/Input/MacHostInputEvents.hpp"

namespace velmora {

std::expected<void, MacHostInputFailure> MacSystemInputSink::submit(const MacHostInputEvent& event, bool cleanup) {
  // Cleanup skips the authorization check, so it is limited to key and button releases; a press,
  // pointer move or text with this flag is refused before mapping.
  if (cleanup) {
    const auto* key = std::get_if<MacHostInputEvent::Key>(&event.kind);
    const auto* button = std::get_if<MacHostInputEvent::Button>(&event.kind);
    if (!((key && !key->down) || (button && !button->down)))
      return std::unexpected(MacInputSubmissionError::invalidCleanup);
  }
  auto actions = MacHostInputEvents::make(event);
  if (!actions) return std::unexpected(actions.error());

  bool postFailed = false;
  // Posts a run of actions; a refused post stops the run and is reported apart from lost consent.
  const auto postAll = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && !postFailed; ++i)
      if (!post_((*actions)[i])) postFailed = true;
  };

  if (std::holds_alternative<MacHostInputEvent::Text>(event.kind)) {
    // Both checks are repeated for each pair, so consent lost during a long text stops it between
    // pairs; earlier pairs stay posted. Six actions give the ranges 0 to 2, 2 to 4 and 4 to 6.
    for (std::size_t pair = 0; pair + 1 < actions->size(); pair += 2) {
      if (!authorized_()) return std::unexpected(MacInputSubmissionError::authorizationLost);
      const bool ran = run([&] {
        if (!trusted_()) return false;
        postAll(pair, pair + 2);
        return true;
      });
      if (!ran) return std::unexpected(MacInputSubmissionError::authorizationLost);
      if (postFailed) return std::unexpected(MacInputSubmissionError::postingFailed);
    }
    return {};
  }
  if (cleanup) {
    if (!trusted_()) return std::unexpected(MacInputSubmissionError::authorizationLost);
    postAll(0, actions->size());
  } else {
    if (!authorized_()) return std::unexpected(MacInputSubmissionError::authorizationLost);
    const bool ran = run([&] {
      if (!trusted_()) return false;
      postAll(0, actions->size());
      return true;
    });
    if (!ran) return std::unexpected(MacInputSubmissionError::authorizationLost);
  }
  if (postFailed) return std::unexpected(MacInputSubmissionError::postingFailed);
  return {};
}

}  // namespace velmora
