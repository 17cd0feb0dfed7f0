#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {

class PSCViewerTransport;

// The file client's only road to the media connection. Bound to the current attempt's transport
// and session id; a message of any other session, or one sent once the transport is gone, ends
// with `stale` and never reaches a transport. Called from the file client's queue, rebound from
// the engine's queue.
class PSCFileSender {
 public:
  using Completion = std::function<void(std::error_code)>;

  // Hands the message to the bound transport's file send when `sessionID` is the bound one.
  void send(std::uint32_t sessionID, Bytes message, Completion completion);

  // A new media attempt. The transport is held weakly: releasing it refuses later sends.
  void bind(const std::shared_ptr<PSCViewerTransport>& transport, std::uint32_t sessionID);
  // The media closed: no transport, session id 0.
  void clear();

 private:
  std::mutex lock_;
  std::weak_ptr<PSCViewerTransport> socket_;
  std::uint32_t sessionID_ = 0;
};

}  // namespace velmora
