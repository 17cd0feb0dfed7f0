#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

namespace velmora {

class OutboundQueueBudget;

// How a viewer's send ends: a default error_code when it was written.
using PSCViewerSendCompletion = std::function<void(std::error_code)>;

// The file-clipboard query a send carries: its id, session and whether its lease still holds.
struct PSCViewerFileClipboardQuery {
  std::uint64_t id = 0;
  std::uint32_t sessionID = 0;
  std::function<bool()> leaseValid;
};

// What each class of the viewer's sends may have queued at once, and the frames of all of them
// on their way to the socket.
struct PSCViewerSendBudgets {
  std::shared_ptr<OutboundQueueBudget> input, wire, file, clipboard, fileClipboard, control, keyframe;
};

}  // namespace velmora
