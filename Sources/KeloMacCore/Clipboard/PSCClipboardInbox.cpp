/*
 * Validates clipboard messages one at a time on its own queue, holding at most one that waits.
 * Submitting fills or replaces the waiting slot and starts a drain if none is under way; the drain
 * loop empties the slot until nothing is left.
 */
#include "KeloMacCore/Clipboard/PSCClipboardInbox.hpp"

#include <utility>

namespace velmora {

std::shared_ptr<PSCClipboardInbox> PSCClipboardInbox::make(Validate validate) {
  if (!validate) validate = [](ByteView message) -> Result { return PSCClipboardWire::decode(message); };
  return std::make_shared<PSCClipboardInbox>(DispatchQueue(std::string(queueLabel)), std::move(validate));
}

PSCClipboardInbox::PSCClipboardInbox(DispatchQueue queue, Validate validate)
    : queue_(std::move(queue)), validate_(std::move(validate)) {}

void PSCClipboardInbox::submit(Bytes message, Completion completion) {
  // Checked before the slot is touched, so an oversized message does not push out the one waiting.
  if (message.size() > maximumMessage) {
    if (completion) completion(std::unexpected(PSCDataError::limit));
    return;
  }
  bool schedule = false;
  {
    std::lock_guard guard(lock_);
    pending_.emplace(std::move(message), std::move(completion));
    schedule = !draining_;
    draining_ = true;
  }
  if (schedule) {
    queue_.async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->drain();
    });
  }
}

void PSCClipboardInbox::clearPending() {
  std::lock_guard guard(lock_);
  pending_.reset();
}

void PSCClipboardInbox::drain() {
  for (;;) {
    std::optional<std::pair<Bytes, Completion>> item;
    {
      std::lock_guard guard(lock_);
      if (!pending_) {
        // Cleared under the same lock that found the slot empty. A submit therefore either has its
        // message taken by this loop or sees false and schedules a new drain; none is stranded.
        draining_ = false;
        return;
      }
      item = std::exchange(pending_, std::nullopt);
    }
    // Both calls run unlocked, so a completion may submit again.
    auto result = validate_(item->first);
    if (item->second) item->second(std::move(result));
  }
}

}  // namespace velmora
