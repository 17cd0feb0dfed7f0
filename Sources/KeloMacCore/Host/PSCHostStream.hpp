#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {

// One viewer byte stream as the host transport drives it: an accepted listener socket today, a
// punched or relayed stream through the same seam. Completions may run on any thread; the
// transport brings them onto its own queue. cancel() may be called from any thread; afterwards a
// pending receive fails and no state is reported.
class PSCHostStream {
 public:
  // Reported at most once after start(): true when the stream can carry bytes, false when it failed.
  using StateHandler = std::function<void(bool ready)>;
  // Exactly the count asked for, or none on error, end of stream or a short read.
  using Received = std::function<void(std::optional<Bytes> bytes)>;

  virtual ~PSCHostStream() = default;

  virtual void start(StateHandler handler) = 0;
  // Forgets the state handler; later failures show in reads and writes.
  virtual void clearStateHandler() = 0;
  virtual bool ready() const = 0;
  virtual void receive(std::size_t count, Received done) = 0;
  // Writes every byte, in order; the completion reports whether the connection took them all.
  virtual void send(Bytes bytes, std::function<void(bool accepted)> done) = 0;
  virtual void cancel() = 0;
};

}  // namespace velmora
