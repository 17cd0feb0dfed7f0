/*
 * Exchanges tagged messages between the application and its broadcast process over a Unix stream
 * socket. A channel is made from a connected descriptor or by connecting, and authenticate() has
 * to succeed before send() or receive() works. The handshake's transcript hash becomes the session
 * context, which enters every frame's tag together with the sender's role and a sequence number.
 * Sending, receiving and authenticating each use their own try-lock: an overlapping call gets busy
 * and does no harm, while any other failure in them stops the channel for good.
 */
#include "KeloMacCore/Broadcast/AppleBroadcastIPCChannel.hpp"

#include <cerrno>
#include <limits>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "KeloMacCore/Broadcast/AppleBroadcastMessageAuthorization.hpp"
#include "KeloMacCore/Broadcast/BroadcastIPCEndpoint.hpp"
#include "KeloMacCore/Broadcast/BroadcastIPCIO.hpp"
#include "KeloMacCore/Platform/Crypto.hpp"

namespace velmora {

namespace {

using Channel = AppleBroadcastIPCChannel;
using Error = AppleBroadcastIPCError;

// Writes the lowest `width` bytes, most significant first: 258 with width 4 becomes 0, 0, 1, 2.
void putBigEndian(Bytes& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The inverse of putBigEndian(). It is meant for at most 8 bytes; with more, the leading ones
// would be shifted out.
std::uint64_t bigEndian(ByteView bytes) {
  std::uint64_t value = 0;
  for (std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

// A receiver checks tags under the other side's role, so a frame sent back to its own sender does
// not verify.
Channel::Role peerOf(Channel::Role role) {
  return role == Channel::Role::app ? Channel::Role::broadcast : Channel::Role::app;
}

// The context has a fixed length of 32 bytes, so joining it to the body leaves no doubt where one
// ends and the other begins.
std::array<std::uint8_t, Channel::tagBytes> frameTag(const AppleBroadcastIPCKey& key, Channel::Role sender,
                                                     ByteView context, ByteView body) {
  Bytes covered(context.begin(), context.end());
  covered.insert(covered.end(), body.begin(), body.end());
  return Channel::tag(key, Channel::messageLabel(sender), covered);
}

// The comparison takes constant time, so its duration does not tell how many leading bytes were
// right.
bool validTag(ByteView tag, const std::array<std::uint8_t, Channel::tagBytes>& expected) {
  return constantTimeEqual(tag, ByteView(expected));
}

}  // namespace

// The role's number ends the label, which gives the two directions different tags for the same
// content.
std::string Channel::messageLabel(Role role) {
  return std::string(messageLabelWord) + std::to_string(static_cast<unsigned>(role));
}

// The zero byte separates label from body. Without it, label "ab" with body "c" would cover the
// same bytes as label "a" with body "bc".
std::array<std::uint8_t, Channel::tagBytes> Channel::tag(const AppleBroadcastIPCKey& key, std::string_view label,
                                                         ByteView body) {
  HmacSha256 mac(key.value());
  const std::uint8_t zero = 0;
  mac.update(tagPrefix).update(label).update(ByteView(&zero, 1)).update(body);
  return mac.finish();
}

Channel::AppleBroadcastIPCChannel(Private, int fd, Role role, const UUID& owner, const UUID& run,
                                  const AppleBroadcastIPCKey& key, double timeoutSeconds, Permission allowed)
    : descriptor_(fd),
      key_(key),
      role_(role),
      owner_(owner),
      run_(run),
      allowed_(std::move(allowed)),
      timeout_(timeoutSeconds) {}

Channel::~AppleBroadcastIPCChannel() { stop(); }

// Takes over `fd` whatever the outcome, so callers must not close it after a failure. The peer is
// not verified here, because connect() comes through this function before its socket has one.
AppleBroadcastIPCResult<std::shared_ptr<Channel>> Channel::make(int fd, Role role, const UUID& owner, const UUID& run,
                                                                const AppleBroadcastIPCKey& key, double timeoutSeconds,
                                                                Permission allowed) {
  // No channel owns the descriptor yet, so this path has to close it itself; later failures go
  // through stop().
  if (!BroadcastIPCIO::deadline(timeoutSeconds) || !allowed) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    return std::unexpected(Error::invalidConfiguration());
  }
  auto channel = std::make_shared<Channel>(Private{}, fd, role, owner, run, key, timeoutSeconds, std::move(allowed));
  auto configured = channel->descriptor_.use([](int socket) -> AppleBroadcastIPCResult<void> {
    if (auto done = BroadcastIPCIO::configure(socket); !done) return done;
    return BroadcastIPCIO::verifyUnix(socket);
  });
  if (!configured) {
    channel->stop();
    return std::unexpected(configured.error());
  }
  return channel;
}

AppleBroadcastIPCResult<std::shared_ptr<Channel>> Channel::takingConnectedDescriptor(int fd, Role role,
                                                                                     const UUID& owner, const UUID& run,
                                                                                     const AppleBroadcastIPCKey& key,
                                                                                     double timeoutSeconds,
                                                                                     Permission allowed) {
  auto channel = make(fd, role, owner, run, key, timeoutSeconds, std::move(allowed));
  if (!channel) return channel;
  // The socket is already connected, so the peer can be checked at once. On failure the channel is
  // stopped before the caller ever sees it.
  if (auto peer = (*channel)->descriptor_.use(BroadcastIPCIO::verifyPeer); !peer) {
    (*channel)->stop();
    return std::unexpected(peer.error());
  }
  return channel;
}

AppleBroadcastIPCResult<std::shared_ptr<Channel>> Channel::connect(const std::string& directory,
                                                                   std::string_view endpoint, Role role,
                                                                   const UUID& owner, const UUID& run,
                                                                   const AppleBroadcastIPCKey& key,
                                                                   double timeoutSeconds, Permission allowed) {
  auto path = BroadcastIPCEndpoint::open(directory, endpoint);
  if (!path) return std::unexpected(path.error());
  // SOCK_CLOEXEC keeps the socket from being inherited by a program started through exec.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error::system(errno));
  auto made = make(fd, role, owner, run, key, timeoutSeconds, std::move(allowed));
  if (!made) return made;
  auto channel = *made;

  auto connected = channel->descriptor_.use([&](int socket) -> AppleBroadcastIPCResult<void> {
    // One deadline covers the whole attempt; the polling below does not start it anew.
    auto deadline = BroadcastIPCIO::deadline(channel->timeout_);
    if (!deadline) return std::unexpected(deadline.error());
    // Permission and directory are checked directly before the address is used, and again after
    // connecting, since either may change in between.
    if (!channel->current() || !(*path)->isCurrent()) return std::unexpected(Error::revoked());
    const auto& address = (*path)->address();
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) return std::unexpected(Error::system(errno));
      for (;;) {
        if (!channel->descriptor_.isOpen()) return std::unexpected(Error::revoked());
        // Asked on each turn, so a permission withdrawn during the wait ends the attempt before
        // the deadline does.
        if (!channel->current()) return std::unexpected(Error::revoked());
        auto seen = BroadcastIPCIO::pollSlice(socket, POLLOUT, *deadline);
        if (!seen) return std::unexpected(seen.error());
        if (*seen & (POLLOUT | POLLHUP)) {
          int pending = 0;
          socklen_t length = sizeof pending;
          // A writable socket only means that the attempt has ended. SO_ERROR tells how: 0 for
          // success, otherwise the errno of the failure.
          if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
            return std::unexpected(Error::system(errno));
          if (pending != 0) return std::unexpected(Error::system(pending));
          break;
        }
      }
    }
    if (!(*path)->isCurrent() || !channel->current()) return std::unexpected(Error::revoked());
    return BroadcastIPCIO::verifyPeer(socket);
  });
  (*path)->close();
  if (!connected) {
    channel->stop();
    return std::unexpected(connected.error());
  }
  return channel;
}

// More than a query: when the permission callback says no, the channel is stopped and cannot come
// back. stop() locks `state_`, so call this without holding that lock.
bool Channel::current() {
  if (!descriptor_.isOpen()) return false;
  if (allowed_()) return true;
  stop();
  return false;
}

void Channel::stop() {
  // The descriptor is stopped before the context is cleared. The end of handshake() depends on
  // this order.
  descriptor_.stop();
  std::lock_guard guard(state_);
  context_.reset();
}

// Returns a copy taken under the lock, so a frame in progress keeps a whole context even if stop()
// clears the member meanwhile.
std::optional<std::array<std::uint8_t, 32>> Channel::sessionContext() {
  std::lock_guard guard(state_);
  return context_;
}

bool Channel::isAuthenticated() { return sessionContext().has_value() && current(); }

// Each side builds this from its own owner and run, so a hello meant for another run differs in
// these bytes.
Bytes Channel::header() const {
  Bytes out = toBytes(protocolTag);
  out.insert(out.end(), owner_.bytes().begin(), owner_.bytes().end());
  out.insert(out.end(), run_.bytes().begin(), run_.bytes().end());
  return out;
}

// One attempt per channel. A second call fails and stops the channel even if the first one
// succeeded, whereas a call that overlaps a running one only gets busy.
AppleBroadcastIPCResult<void> Channel::authenticate() {
  std::unique_lock running(authentication_, std::try_to_lock);
  if (!running.owns_lock()) return std::unexpected(Error::busy());
  bool again;
  {
    std::lock_guard guard(state_);
    again = attempted_;
    attempted_ = true;
  }
  auto done = again ? AppleBroadcastIPCResult<void>(std::unexpected(Error::authentication())) : handshake();
  if (!done) stop();
  return done;
}

// The application sends header and nonce, the broadcast side answers with its nonce and a tag, and
// the application confirms with a tag of its own. Both tags cover the same transcript of header,
// application nonce and broadcast nonce, but under different labels, so neither can stand in for
// the other.
AppleBroadcastIPCResult<void> Channel::handshake() {
  auto transcript = descriptor_.use([this](int fd) -> AppleBroadcastIPCResult<Bytes> {
    auto deadline = BroadcastIPCIO::deadline(timeout_);
    if (!deadline) return std::unexpected(deadline.error());
    const BroadcastIPCIO::Current current = [this] { return this->current(); };
    Bytes hello = header();
    if (role_ == Role::app) {
      auto nonce = BroadcastIPCIO::random();
      if (!nonce) return std::unexpected(nonce.error());
      hello.insert(hello.end(), nonce->begin(), nonce->end());
      if (auto sent = writeAll(fd, hello, *deadline, nullptr); !sent) return std::unexpected(sent.error());
      auto response = BroadcastIPCIO::read(fd, responseBytes, *deadline, current);
      if (!response) return std::unexpected(response.error());
      Bytes transcript = hello;
      transcript.insert(transcript.end(), response->begin(), response->begin() + 32);
      // The first 32 bytes of the response are the nonce and the rest is the tag. The application
      // checks it before sending its own, so a peer without the key gets no confirmation.
      if (!validTag(ByteView(*response).subspan(32), tag(key_, responderLabel, transcript)))
        return std::unexpected(Error::authentication());
      const auto confirmation = tag(key_, initiatorLabel, transcript);
      if (auto sent = writeAll(fd, confirmation, *deadline, nullptr); !sent) return std::unexpected(sent.error());
      return transcript;
    }
    auto received = BroadcastIPCIO::read(fd, helloBytes, *deadline, current);
    if (!received) return std::unexpected(received.error());
    // Compares only as many bytes as the header has; the application's nonce follows them and can
    // be anything.
    if (!std::equal(hello.begin(), hello.end(), received->begin())) return std::unexpected(Error::authentication());
    auto nonce = BroadcastIPCIO::random();
    if (!nonce) return std::unexpected(nonce.error());
    // The nonces must be joined in the same order as on the application's side, or neither tag
    // would match.
    Bytes transcript = *received;
    transcript.insert(transcript.end(), nonce->begin(), nonce->end());
    Bytes response(nonce->begin(), nonce->end());
    const auto responderTag = tag(key_, responderLabel, transcript);
    response.insert(response.end(), responderTag.begin(), responderTag.end());
    if (auto sent = writeAll(fd, response, *deadline, nullptr); !sent) return std::unexpected(sent.error());
    auto confirmation = BroadcastIPCIO::read(fd, confirmationBytes, *deadline, current);
    if (!confirmation) return std::unexpected(confirmation.error());
    // Only this tag shows that the application holds the key, since a hello can be composed
    // without it.
    if (!validTag(*confirmation, tag(key_, initiatorLabel, transcript)))
      return std::unexpected(Error::authentication());
    return transcript;
  });
  if (!transcript) return std::unexpected(transcript.error());
  if (!current()) return std::unexpected(Error::revoked());
  std::lock_guard guard(state_);
  // stop() may run on another thread just now. If it has already stopped the descriptor, this test
  // sees that; if not, it must wait for `state_` and then clears the context set here.
  if (!descriptor_.isOpen()) return std::unexpected(Error::closed());
  context_ = sha256(*transcript);
  return {};
}

AppleBroadcastIPCResult<void> Channel::send(ByteView message) { return send(message, nullptr); }

AppleBroadcastIPCResult<void> Channel::send(ByteView message,
                                            const std::shared_ptr<AppleBroadcastMessageAuthorization>& authorization) {
  std::unique_lock sending(sendLock_, std::try_to_lock);
  // A busy return leaves the authorization unrevoked, so the same message can be tried again with
  // it.
  if (!sending.owns_lock()) return std::unexpected(Error::busy());
  auto done = sendFrame(message, authorization);
  // The token carried this one message, whether or not it went out.
  if (authorization) authorization->revoke();
  // A failed write may have left part of a frame in the stream, after which the peer could not
  // find the next frame's start.
  if (!done) stop();
  return done;
}

// A frame is a 4-byte length, an 8-byte sequence number, the message and the tag. The length does
// not count itself: with a 32-byte tag, a 5-byte message gives 8 + 5 + 32 = 45, and 49 bytes are
// written.
AppleBroadcastIPCResult<void> Channel::sendFrame(
    ByteView message, const std::shared_ptr<AppleBroadcastMessageAuthorization>& authorization) {
  if (authorization) {
    if (auto claimed = authorization->begin(); !claimed) return claimed;
  }
  if (!current()) return std::unexpected(Error::revoked());
  const auto context = sessionContext();
  if (!context) return std::unexpected(Error::notAuthenticated());
  // Refusing at the largest sequence number keeps the addition below from wrapping to 0 and
  // repeating numbers.
  if (message.size() > maximumMessageBytes || sendSequence_ == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(Error::invalidFrame());
  const std::uint64_t sequence = sendSequence_ + 1;
  Bytes body;
  body.reserve(8 + message.size());
  putBigEndian(body, sequence, 8);
  body.insert(body.end(), message.begin(), message.end());
  Bytes frame;
  frame.reserve(4 + body.size() + tagBytes);
  putBigEndian(frame, body.size() + tagBytes, 4);
  frame.insert(frame.end(), body.begin(), body.end());
  const auto frameTagBytes = frameTag(key_, role_, *context, body);
  frame.insert(frame.end(), frameTagBytes.begin(), frameTagBytes.end());

  auto written = descriptor_.use([&](int fd) -> AppleBroadcastIPCResult<void> {
    auto deadline = BroadcastIPCIO::deadline(timeout_);
    if (!deadline) return std::unexpected(deadline.error());
    return writeAll(fd, frame, *deadline, authorization);
  });
  if (!written) return written;
  // Advances only after the whole frame is written. After a failure send() stops the channel, so
  // the number is not used for a second frame.
  sendSequence_ = sequence;
  return {};
}

// Used for handshake bytes without an authorization and for frames with an optional one.
// Permission is asked again along the way and once more at the end, so a long write can be cut off
// partway.
AppleBroadcastIPCResult<void> Channel::writeAll(
    int fd, ByteView bytes, std::uint64_t deadline,
    const std::shared_ptr<AppleBroadcastMessageAuthorization>& authorization) {
  const auto permitted = [&] { return current() && (!authorization || authorization->valid()); };
  auto sendLocked = [&](ByteView piece) {
    return descriptor_.locked([&](int socket) -> AppleBroadcastIPCResult<std::size_t> {
      // The deadline is read again inside the lock, because waiting for the lock may have used up
      // the remaining time.
      if (broadcastUptimeNanoseconds() >= deadline) return std::unexpected(Error::timedOut());
      return BroadcastIPCIO::sendPiece(socket, piece);
    });
  };
  auto written = BroadcastIPCIO::write(
      fd, bytes, deadline, permitted,
      [&]() -> AppleBroadcastIPCResult<void> {
        if (broadcastUptimeNanoseconds() >= deadline) return std::unexpected(Error::timedOut());
        if (!permitted()) return std::unexpected(Error::revoked());
        return {};
      },
      [&](ByteView piece) -> AppleBroadcastIPCResult<std::size_t> {
        // Each piece is handed to the socket inside commit(), so the token has its say on every
        // piece and not just once per message.
        if (authorization) return authorization->commit([&] { return sendLocked(piece); });
        return sendLocked(piece);
      });
  if (!written) return written;
  // A frame whose permission ended while its last byte was handed over does not count as sent.
  if (!permitted()) return std::unexpected(Error::revoked());
  return {};
}

AppleBroadcastIPCResult<Bytes> Channel::receive() {
  std::unique_lock receiving(receiveLock_, std::try_to_lock);
  if (!receiving.owns_lock()) return std::unexpected(Error::busy());
  auto message = receiveFrame();
  // After a failed frame the position in the stream is unknown, so reading on could take message
  // bytes for a length.
  if (!message) stop();
  return message;
}

AppleBroadcastIPCResult<Bytes> Channel::receiveFrame() {
  if (!current()) return std::unexpected(Error::revoked());
  const auto context = sessionContext();
  if (!context) return std::unexpected(Error::notAuthenticated());
  return descriptor_.use([&](int fd) -> AppleBroadcastIPCResult<Bytes> {
    // The deadline also covers the wait for the first byte, so it limits how long a silent peer is
    // waited for.
    auto deadline = BroadcastIPCIO::deadline(timeout_);
    if (!deadline) return std::unexpected(deadline.error());
    const BroadcastIPCIO::Current current = [this] { return this->current(); };
    auto prefix = BroadcastIPCIO::read(fd, 4, *deadline, current);
    if (!prefix) return std::unexpected(prefix.error());
    const std::uint64_t length = bigEndian(*prefix);
    // The length is not yet covered by a checked tag, so it is bounded before anything of that
    // size is read. The lower bound also supports the slices below, which need room for a tag and
    // 8 sequence bytes.
    if (length < minimumFrameLength || length > maximumFrameLength ||
        receiveSequence_ == std::numeric_limits<std::uint64_t>::max())
      return std::unexpected(Error::invalidFrame());
    auto frame = BroadcastIPCIO::read(fd, length, *deadline, current);
    if (!frame) return std::unexpected(frame.error());
    const ByteView body = ByteView(*frame).first(length - tagBytes);
    const ByteView tagBytesReceived = ByteView(*frame).last(tagBytes);
    const std::uint64_t sequence = bigEndian(body.first(8));
    // Only the direct successor is accepted: after 4 it must be 5, so a repeated, skipped or
    // reordered frame is refused.
    if (sequence != receiveSequence_ + 1) return std::unexpected(Error::authentication());
    if (!validTag(tagBytesReceived, frameTag(key_, peerOf(role_), *context, body)) || !this->current())
      return std::unexpected(Error::authentication());
    // Moves on only once the tag has verified, so a forged frame cannot shift the expected number.
    receiveSequence_ = sequence;
    // Drops the 8 sequence bytes; a length of 45 leaves a body of 13 and a message of 5. An empty
    // result is a valid empty message.
    return Bytes(body.begin() + 8, body.end());
  });
}

}  // namespace velmora
