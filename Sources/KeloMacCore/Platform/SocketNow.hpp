#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace velmora {

// A socket read or written at once, without waiting and without the reactor: asio hands even a
// transfer that completed at once to its context as a separate handler, which costs the pool a
// turn and the context a poll of its reactor.
struct SocketNow {
  std::size_t count = 0;  // bytes moved
  bool wouldWait = false;  // nothing moved: the socket has nothing to give, or no room
  bool ended = false;      // the peer closed its side
  std::error_code error;

  bool failed() const { return ended || error; }

  static SocketNow receive(int descriptor, std::span<const iovec> into);
  static SocketNow send(int descriptor, std::span<const std::uint8_t> bytes);
};

}  // namespace velmora
