#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "KeloMacCore/Wire/TCPPunchCandidate.hpp"

namespace velmora::testing {

// A plain blocking listener on loopback; `port` receives its port. Throws when the kernel refuses.
// A receive buffer is set before listening, so accepted sockets start with it.
int listenOnLoopback(std::uint16_t& port, int receiveBuffer = 0);

// The far end played by hand over a plain blocking loopback socket, so the code under test meets a
// real kernel socket: one accepted connection, read and written byte by byte.
class RawLoopbackPeer {
 public:
  explicit RawLoopbackPeer(int receiveBuffer = 0);
  ~RawLoopbackPeer();
  RawLoopbackPeer(const RawLoopbackPeer&) = delete;
  RawLoopbackPeer& operator=(const RawLoopbackPeer&) = delete;

  std::uint16_t port() const { return port_; }
  TCPPunchCandidate candidate() const;
  // Waits up to ten seconds for the connection.
  bool accept();
  void write(std::string_view bytes);
  // What arrived before the count was reached, the end of the stream or ten seconds.
  std::string read(std::size_t count);
  // True once the far side closed (or reset) without sending anything more.
  bool seesEnd();
  // What one read of a byte returns: 0 once the far side closed, -1 after ten quiet seconds.
  ssize_t readEnd();
  // A reset closes with an abort instead of an orderly end.
  void close(bool reset = false);

 private:
  int listener_ = -1;
  int connection_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace velmora::testing
