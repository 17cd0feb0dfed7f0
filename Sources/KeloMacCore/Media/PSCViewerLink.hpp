#pragma once

#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"

namespace velmora {

class AppleTCPStream;

// An established media stream as the viewer's stages use it: what arrives goes to whichever
// stage reads now, writes go out in order. Used on the transport's queue; every completion runs
// there.
class PSCViewerLink {
 public:
  using WriteCompletion = std::function<void(std::error_code)>;
  // Each received chunk, then once the end of the stream with the reason the attempt ends with
  // ("receive: …", "peer_closed", "tcp: …" or "tcp_cancelled").
  struct Reader {
    std::function<void(ByteView)> onBytes;
    std::function<void(const std::string& reason)> onEnd;

    // Hands the bytes and the end to the owner's handlers while the owner lives.
    template <class Owner>
    static Reader forwardingTo(std::weak_ptr<Owner> owner, void (Owner::*onBytes)(ByteView),
                               void (Owner::*onEnd)(const std::string&)) {
      return {[owner, onBytes](ByteView bytes) {
                if (auto self = owner.lock()) ((*self).*onBytes)(bytes);
              },
              [owner, onEnd](const std::string& reason) {
                if (auto self = owner.lock()) ((*self).*onEnd)(reason);
              }};
    }
  };

  // Over a stream that is ready; the link takes over its state reports.
  static std::shared_ptr<PSCViewerLink> over(std::shared_ptr<AppleTCPStream> stream, DispatchQueue queue);

  virtual ~PSCViewerLink() = default;
  // Reads for `reader` from now on, in place of the one before, until the end or close().
  virtual void read(Reader reader) = 0;
  // Writes in order. The completion always runs, also for a write that a close cut short.
  virtual void write(Bytes bytes, WriteCompletion completion) = 0;
  // Closes the stream; no reader hears of anything after this.
  virtual void close() = 0;
};

}  // namespace velmora
