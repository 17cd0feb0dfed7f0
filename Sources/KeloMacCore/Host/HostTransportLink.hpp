#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "KeloMacCore/Media/AppleHostStreamContext.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {

struct HostTransportPeer;

// What the host transport lends the collaborators that serve its viewer (video, files, clipboard):
// sends under its budget, whether a socket is still the session's, and a way back onto its queue.
// Every member runs on the transport's queue; only what poster() returns may be called elsewhere.
// A collaborator is owned by the transport, so work the transport runs for it (posted work, send
// completions) finds it alive.
class HostTransportLink {
 public:
  using PeerRef = std::shared_ptr<HostTransportPeer>;
  using Work = std::function<void()>;
  // Any thread, at any time, also after the transport ended: `work` runs on the transport's queue
  // while the transport lives, and keeps it alive while it runs; `orphaned` (when given) runs
  // there instead once it has gone.
  using Post = std::function<void(Work work, Work orphaned)>;

  // The viewer being streamed to and the stream of the moment.
  struct Streaming {
    PeerRef peer;
    AppleHostStreamContext context;
  };

  virtual ~HostTransportLink() = default;

  virtual Post poster() = 0;
  // The socket is still the session's: not dropped or replaced, the transport not stopped.
  virtual bool current(const PeerRef& peer) const = 0;
  // None while stopped, before the viewer is ready, or once the authorization lapsed.
  virtual std::optional<Streaming> streaming() const = 0;
  // Room in the send budget for a message with a body of n bytes; video leaves the control reserve.
  virtual bool fits(const PeerRef& peer, std::size_t body, bool video) const = 0;
  // Nothing budgeted waits for the socket.
  virtual bool budgetIdle() const = 0;
  // A budgeted message: framed, sealed and counted until the socket took it; then `written` runs.
  // One that cannot be framed, or finds the budget full, ends the session.
  virtual void send(const PeerRef& peer, std::uint8_t type, std::uint8_t channel, std::uint16_t flags, Bytes body,
                    Work written) = 0;
  // A control message outside the budget, framed and sealed now. Once sealed it holds its place in
  // the cipher's counter, so it is written whatever becomes of the right that sent it: the caller
  // decides before it calls. `rejected` when the socket went before it started, `written` once the
  // socket took it. False when it cannot be framed or the writer has no room, and nothing runs.
  virtual bool sendUnbudgeted(const PeerRef& peer, std::uint8_t type, Bytes body, Work rejected,
                              Work written) = 0;
  // Reads the viewer's next message: a gate that held reading lets it go on.
  virtual void readMessage(const PeerRef& peer) = 0;
  // A right ended: the viewer hears the permissions that are left.
  virtual void announceWithdrawal() = 0;
  // Files wait for room in the budget; they go ahead of video.
  virtual bool filesWaiting() const = 0;
  // The session cannot go on.
  virtual void fail() = 0;
};

}  // namespace velmora
