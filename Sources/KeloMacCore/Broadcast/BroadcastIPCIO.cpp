/*
 * Moves bytes over a nonblocking stream socket under a fixed time limit. deadline() turns a
 * timeout into one absolute uptime value, and wait(), read() and write() pass it down to
 * pollSlice(), so partial progress never extends the time. Between slices wait() asks `current`,
 * which lets a caller give up long before the deadline. Descriptors should go through configure()
 * first, as recv or send could otherwise block past both limits.
 */
#include "KeloMacCore/Broadcast/BroadcastIPCIO.hpp"

#include <cerrno>
#include <cmath>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "KeloMacCore/Broadcast/AppleBroadcastMessageAuthorization.hpp"
#include "KeloMacCore/Platform/SecureRandom.hpp"

namespace velmora::BroadcastIPCIO {

namespace {

AppleBroadcastIPCError lastSystemError() { return AppleBroadcastIPCError::system(errno); }

}  // namespace

// The flags are read first and extended, so those already set on the descriptor survive.
AppleBroadcastIPCResult<void> configure(int fd) {
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status | O_NONBLOCK) != 0) return std::unexpected(lastSystemError());
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return std::unexpected(lastSystemError());
  // Linux has no per-socket no-SIGPIPE option; every send passes MSG_NOSIGNAL instead.
  return {};
}

AppleBroadcastIPCResult<void> verifyUnix(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.ss_family != AF_UNIX)
    return std::unexpected(AppleBroadcastIPCError::invalidSocket());
  int type = 0;
  socklen_t typeLength = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM)
    return std::unexpected(AppleBroadcastIPCError::invalidSocket());
  return {};
}

// The kernel supplies these credentials, not the peer's messages, so the peer cannot simply state
// another user id.
AppleBroadcastIPCResult<void> verifyPeer(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return std::unexpected(lastSystemError());
  if (length != sizeof peer || peer.uid != ::geteuid())
    return std::unexpected(AppleBroadcastIPCError::authentication());
  return {};
}

AppleBroadcastIPCResult<std::uint64_t> deadline(double timeoutSeconds) {
  // NaN compares false with both bounds and would slip through the range test, so isfinite() must
  // catch it before the conversion to an integer.
  if (!std::isfinite(timeoutSeconds) || timeoutSeconds < minimumTimeout || timeoutSeconds > maximumTimeout)
    return std::unexpected(AppleBroadcastIPCError::invalidConfiguration());
  return broadcastUptimeNanoseconds() + static_cast<std::uint64_t>(timeoutSeconds * 1e9);
}

int sliceMilliseconds(std::uint64_t now, std::uint64_t deadline) {
  if (now >= deadline) return 0;
  // Rounds up: with 1 ns left the result is 1 ms, and 2,500,000 ns give 3 ms before the cap.
  // Rounding down would yield 0 in the last millisecond and make the callers spin.
  const std::uint64_t remaining = (deadline - now + 999'999) / 1'000'000;
  return remaining < static_cast<std::uint64_t>(pollSliceMilliseconds) ? static_cast<int>(remaining)
                                                                       : pollSliceMilliseconds;
}

// Returns 0 both for a quiet slice and for a signal, so the caller gets to ask its own questions
// and poll again. POLLHUP is passed on rather than turned into an error, because received bytes
// may still be waiting to be read.
AppleBroadcastIPCResult<short> pollSlice(int fd, short events, std::uint64_t deadline) {
  const std::uint64_t now = broadcastUptimeNanoseconds();
  if (now >= deadline) return std::unexpected(AppleBroadcastIPCError::timedOut());
  pollfd entry{fd, events, 0};
  const int ready = ::poll(&entry, 1, sliceMilliseconds(now, deadline));
  if (ready < 0) {
    if (errno == EINTR) return 0;
    return std::unexpected(lastSystemError());
  }
  if (ready > 0 && (entry.revents & (POLLERR | POLLNVAL))) return std::unexpected(AppleBroadcastIPCError::closed());
  return ready > 0 ? entry.revents : 0;
}

// Permission is asked before the first poll and after each quiet slice, but not again once the
// socket is ready. A caller that needs a fresh answer must ask itself, as read() does.
AppleBroadcastIPCResult<void> wait(int fd, short events, std::uint64_t deadline, const Current& current) {
  if (!current()) return std::unexpected(AppleBroadcastIPCError::revoked());
  for (;;) {
    auto seen = pollSlice(fd, events, deadline);
    if (!seen) return std::unexpected(seen.error());
    if (*seen & (events | POLLHUP)) return {};
    if (!current()) return std::unexpected(AppleBroadcastIPCError::revoked());
  }
}

// Gives exactly `count` bytes or an error; bytes received before an error are dropped. A count of
// 0 returns an empty buffer without touching the socket.
AppleBroadcastIPCResult<Bytes> read(int fd, std::size_t count, std::uint64_t deadline, const Current& current) {
  Bytes buffer;
  buffer.reserve(count);
  while (buffer.size() < count) {
    if (auto ready = wait(fd, POLLIN, deadline, current); !ready) return std::unexpected(ready.error());
    // The rounded-up poll can end slightly past the deadline with data ready, so the time is
    // tested again before anything is taken.
    if (broadcastUptimeNanoseconds() >= deadline) return std::unexpected(AppleBroadcastIPCError::timedOut());
    if (!current()) return std::unexpected(AppleBroadcastIPCError::revoked());
    const std::size_t held = buffer.size();
    // The buffer grows to full size for recv and shrinks back to what has arrived, which keeps its
    // size equal to the bytes held. With count 10, 4 held and 3 received, it goes from 4 to 10 to
    // 7.
    buffer.resize(count);
    const ssize_t got = ::recv(fd, buffer.data() + held, count - held, 0);
    // Saved at once, since the resize below may change errno.
    const int error = errno;
    buffer.resize(held + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got < 0) {
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
      return std::unexpected(AppleBroadcastIPCError::system(error));
    }
    if (got == 0) return std::unexpected(AppleBroadcastIPCError::closed());
  }
  if (!current()) return std::unexpected(AppleBroadcastIPCError::revoked());
  return buffer;
}

// `beforeCommit` may be empty; otherwise it runs before every piece, so a refusal can stop a
// message halfway, with the earlier pieces already sent. `commit` returns how many bytes it took,
// at most the size it was given; 0 leads back to waiting.
AppleBroadcastIPCResult<void> write(int fd, ByteView bytes, std::uint64_t deadline, const Current& current,
                                    const std::function<AppleBroadcastIPCResult<void>()>& beforeCommit,
                                    const std::function<AppleBroadcastIPCResult<std::size_t>(ByteView)>& commit) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    if (auto ready = wait(fd, POLLOUT, deadline, current); !ready) return std::unexpected(ready.error());
    if (beforeCommit) {
      if (auto allowed = beforeCommit(); !allowed) return std::unexpected(allowed.error());
    }
    auto taken = commit(bytes.subspan(written));
    if (!taken) return std::unexpected(taken.error());
    written += *taken;
  }
  return {};
}

// A result of 0 means "not now, try again", so a send that really returns 0 is reported as closed.
// An empty piece would therefore look like a closed socket; write() never passes one. MSG_NOSIGNAL
// turns a vanished peer into an EPIPE error instead of a signal that could end the process.
AppleBroadcastIPCResult<std::size_t> sendPiece(int fd, ByteView piece) {
  const ssize_t sent = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return std::unexpected(lastSystemError());
  }
  if (sent == 0) return std::unexpected(AppleBroadcastIPCError::closed());
  return static_cast<std::size_t>(sent);
}

// A failed fill gives an error, so the zeroed array never passes for random bytes.
AppleBroadcastIPCResult<std::array<std::uint8_t, 32>> random() {
  std::array<std::uint8_t, 32> bytes{};
  if (!SecureRandom::fill(bytes)) return std::unexpected(AppleBroadcastIPCError::authentication());
  return bytes;
}

}  // namespace velmora::BroadcastIPCIO
