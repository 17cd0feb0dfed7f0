/*
 * Tries one socket transfer with flags that forbid waiting, and sorts the result into a byte
 * count, a would-wait mark or an error.
 */
#include "KeloMacCore/Platform/SocketNow.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace velmora {

namespace {

// Reads errno, so nothing that could change it may run between the failing system call and this.
SocketNow settled(ssize_t moved) {
  SocketNow now;
  if (moved >= 0) {
    now.count = static_cast<std::size_t>(moved);
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    now.wouldWait = true;
  } else {
    now.error = std::error_code(errno, std::system_category());
  }
  return now;
}

}  // namespace

SocketNow SocketNow::receive(int descriptor, std::span<const iovec> into) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(into.data());
  message.msg_iovlen = into.size();
  ssize_t moved;
  do {
    moved = ::recvmsg(descriptor, &message, MSG_DONTWAIT);
  } while (moved < 0 && errno == EINTR);
  SocketNow now = settled(moved);
  // A stream socket returns zero once the peer has shut down its sending side; 512 bytes received
  // leave this false.
  now.ended = moved == 0;
  return now;
}

SocketNow SocketNow::send(int descriptor, std::span<const std::uint8_t> bytes) {
  ssize_t moved;
  do {
    // No SIGPIPE: a closed peer is an error, as asio writes it.
    moved = ::send(descriptor, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (moved < 0 && errno == EINTR);
  return settled(moved);
}

}  // namespace velmora
