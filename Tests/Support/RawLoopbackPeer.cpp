/*
 * A peer made of plain blocking sockets: it listens from construction, and accept() must succeed
 * before the calls that use the connection. Waits to accept or read go through readable(), so a
 * silent other side ends them after ten seconds instead of hanging the test.
 */
#include "Support/RawLoopbackPeer.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace velmora::testing {

namespace {

constexpr int kWaitMilliseconds = 10'000;

bool readable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, kWaitMilliseconds) == 1;
}

}  // namespace

int listenOnLoopback(std::uint16_t& port, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Accepted sockets inherit this size; it is set before listen so that it shapes the window
  // offered in the handshake.
  if (fd >= 0 && receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so bind picks a free one and getsockname reports it.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("loopback listen failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

RawLoopbackPeer::RawLoopbackPeer(int receiveBuffer) { listener_ = listenOnLoopback(port_, receiveBuffer); }

RawLoopbackPeer::~RawLoopbackPeer() {
  if (connection_ >= 0) ::close(connection_);
  ::close(listener_);
}

TCPPunchCandidate RawLoopbackPeer::candidate() const { return *TCPPunchCandidate::make("127.0.0.1", port_); }

bool RawLoopbackPeer::accept() {
  if (!readable(listener_)) return false;
  connection_ = ::accept(listener_, nullptr, nullptr);
  return connection_ >= 0;
}

void RawLoopbackPeer::write(std::string_view bytes) {
  ::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

std::string RawLoopbackPeer::read(std::size_t count) {
  std::string out;
  while (out.size() < count) {
    if (!readable(connection_)) break;
    char buffer[4096];
    // Never takes more than asked, so later bytes stay queued for the next read. For a count of
    // 5000, the first recv asks for 4096 and, if filled, the second for 904.
    auto n = ::recv(connection_, buffer, std::min(sizeof buffer, count - out.size()), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool RawLoopbackPeer::seesEnd() {
  if (!readable(connection_)) return false;
  char byte;
  // An orderly end (0) and a reset (-1) both count; a byte of data is consumed and gives false.
  return ::recv(connection_, &byte, 1, 0) <= 0;
}

ssize_t RawLoopbackPeer::readEnd() {
  // A timeout gives -1, as a reset does; 0 means an orderly end.
  if (!readable(connection_)) return -1;
  char byte;
  return ::recv(connection_, &byte, 1, 0);
}

void RawLoopbackPeer::close(bool reset) {
  if (reset) {
    // Linger switched on with zero seconds makes close send a reset instead of an orderly end.
    linger abort{1, 0};
    ::setsockopt(connection_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::close(connection_);
  connection_ = -1;
}

}  // namespace velmora::testing
