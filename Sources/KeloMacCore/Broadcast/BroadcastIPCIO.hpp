#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "KeloMacCore/Broadcast/AppleBroadcastIPCError.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora::BroadcastIPCIO {

// Every wait is cut into poll slices of at most this many milliseconds, so that a withdrawn
// permission or a stop is noticed while the peer is silent.
inline constexpr int pollSliceMilliseconds = 100;
inline constexpr double minimumTimeout = 0.05;
inline constexpr double maximumTimeout = 5.0;

using Current = std::function<bool()>;

// Non-blocking, close-on-exec; sends use MSG_NOSIGNAL.
AppleBroadcastIPCResult<void> configure(int fd);
// A Unix-domain stream socket, else invalidSocket.
AppleBroadcastIPCResult<void> verifyUnix(int fd);
// The connected peer runs as this process's effective user (SO_PEERCRED), else authentication.
AppleBroadcastIPCResult<void> verifyPeer(int fd);
// now + timeout for a finite timeout of 0.05 ... 5 s (uptime ns), else invalidConfiguration.
AppleBroadcastIPCResult<std::uint64_t> deadline(double timeoutSeconds);
// Milliseconds for the next poll slice: the remaining time rounded up, at most one slice.
int sliceMilliseconds(std::uint64_t now, std::uint64_t deadline);

// One poll slice for `events`: what was seen (0 after a quiet or interrupted slice); timedOut once
// the deadline has passed, closed on error events, system when poll fails.
AppleBroadcastIPCResult<short> pollSlice(int fd, short events, std::uint64_t deadline);
// Until `fd` is ready for `events` (or hung up): revoked when `current` answers no, timedOut at
// the deadline, closed on error events.
AppleBroadcastIPCResult<void> wait(int fd, short events, std::uint64_t deadline, const Current& current);
// Exactly `count` bytes.
AppleBroadcastIPCResult<Bytes> read(int fd, std::size_t count, std::uint64_t deadline, const Current& current);
// All of `bytes`: `beforeCommit` runs before each piece, `commit` hands a piece to the socket and
// answers how much it took (a would-block or interrupted attempt answers 0 with errno intact, see
// sendPiece).
AppleBroadcastIPCResult<void> write(int fd, ByteView bytes, std::uint64_t deadline, const Current& current,
                                    const std::function<AppleBroadcastIPCResult<void>()>& beforeCommit,
                                    const std::function<AppleBroadcastIPCResult<std::size_t>(ByteView)>& commit);
// One non-blocking send with MSG_NOSIGNAL: the count taken; 0 when the socket would block or the
// call was interrupted; closed when the socket took nothing; system for any other error.
AppleBroadcastIPCResult<std::size_t> sendPiece(int fd, ByteView piece);
// 32 bytes from the secure source; a refusal is authentication.
AppleBroadcastIPCResult<std::array<std::uint8_t, 32>> random();

}  // namespace velmora::BroadcastIPCIO
