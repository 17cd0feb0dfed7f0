/*
 * Drives a host from the viewer's end of a TCP socket, with blocking calls bounded by timeouts. A
 * socket is connected, accepted or duplicated, then authenticate() can prove the ticket, and
 * runE2E() must succeed before sealed messages can be sent or received, since it supplies the
 * cipher. Messages then go through seal() and write() or through read() and the cipher's open().
 * The object owns its descriptor and counts its own outgoing sequence numbers, and both travel
 * with it when it is moved.
 */
#include "Support/ScriptedHostViewer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Wire/PSCE2EHandshake.hpp"
#include "KeloMacCore/Wire/PSCSocketHostAuth.hpp"
#include "KeloMacCore/Wire/PSCTCPAead.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"

namespace velmora::test {

std::optional<ScriptedHostViewer> ScriptedHostViewer::connect(std::uint16_t port, const std::string& address,
                                                              const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // A source address fixes which local address the host sees; the port stays 0, so the kernel
  // picks one.
  bool bound = source.empty() || (inet_pton(AF_INET, source.c_str(), &from.sin_addr) == 1 &&
                                  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  if (!bound || inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Sends small messages at once instead of letting Nagle's algorithm hold them back.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return ScriptedHostViewer(fd);
}

std::optional<ScriptedHostViewer> ScriptedHostViewer::accept(int listener, std::chrono::milliseconds timeout) {
  // Waiting in poll first bounds the accept, which has no timeout of its own on a blocking
  // listener.
  pollfd waiting{listener, POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return ScriptedHostViewer(fd);
}

std::optional<ScriptedHostViewer> ScriptedHostViewer::adopt(int descriptor) {
  // The caller keeps its own descriptor and must still close it. Both refer to the same open
  // socket, so the connection ends only when the last copy is closed, and a non-blocking flag
  // applies to both.
  int fd = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  return ScriptedHostViewer(fd);
}

// The source is left with -1, so its destructor does not close the socket that moved here.
ScriptedHostViewer::ScriptedHostViewer(ScriptedHostViewer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), cipher_(std::move(other.cipher_)), sequence_(other.sequence_) {}

ScriptedHostViewer& ScriptedHostViewer::operator=(ScriptedHostViewer&& other) noexcept {
  if (this != &other) {
    // The socket held so far is closed before its number is overwritten; the self-assignment check
    // keeps this from closing the very socket being assigned.
    close();
    fd_ = std::exchange(other.fd_, -1);
    cipher_ = std::move(other.cipher_);
    sequence_ = other.sequence_;
  }
  return *this;
}

ScriptedHostViewer::~ScriptedHostViewer() { close(); }

void ScriptedHostViewer::close() {
  // The member becomes -1 as the descriptor is closed, so a repeated close() or the destructor
  // does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// Returns exactly count bytes or nothing. One deadline covers all the partial reads, so a slow
// trickle cannot extend the wait. Bytes already taken are dropped on failure, which leaves the
// stream in the middle of a message.
std::optional<Bytes> ScriptedHostViewer::read(std::size_t count, std::chrono::milliseconds timeout) {
  Bytes out(count);
  std::size_t have = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (have < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    ssize_t n = ::recv(fd_, out.data() + have, count - have, 0);
    if (n <= 0) return std::nullopt;
    have += static_cast<std::size_t>(n);
  }
  return out;
}

bool ScriptedHostViewer::write(ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the test process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // An adopted descriptor may be non-blocking.
      pollfd p{fd_, POLLOUT, 0};
      // The timeout applies to each wait for room, not to the whole write.
      if (::poll(&p, 1, static_cast<int>(defaultTimeout.count())) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ScriptedHostViewer::closedByHost(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t scratch[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A host that keeps sending does not hold the loop past the deadline; it counts as not closed.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
    // A reset, reported as -1, counts as closed just like an orderly end.
    if (n <= 0) return true;  // anything the host still had queued is read and ignored
  }
}

// The host speaks first: its challenge is answered with a response, and its proof must then
// complete the handshake. A caller that has already read the challenge from the socket passes it
// in, as it cannot be read twice.
bool ScriptedHostViewer::authenticate(const JSONValue& tcpAuth, std::uint32_t sessionID, std::uint32_t viewer,
                                      std::uint32_t host, std::optional<Bytes> challenge) {
  auto ticket = PSCViewerAuthentication::create(tcpAuth, sessionID, viewer, host);
  if (!ticket) return false;
  PSCViewerAuthHandshake handshake(*ticket);
  if (!challenge) challenge = read(PSCSocketHostAuth::challengeSize);
  if (!challenge) return false;
  auto actions = handshake.append(*challenge);
  if (!actions || actions->empty()) return false;
  auto* response = std::get_if<PSCViewerAuthHandshake::Response>(&actions->front());
  if (!response || !write(response->bytes)) return false;
  auto proof = read(PSCSocketHostAuth::proofSize);
  if (!proof) return false;
  auto confirmed = handshake.append(*proof);
  return confirmed && handshake.phase() == PSCViewerAuthHandshake::Phase::complete;
}

// The response has the regular layout, nonce and then proof, but the proof is made with a fixed
// filler key instead of the ticket's. True means only that it was written; the host's reaction is
// left to be checked separately.
bool ScriptedHostViewer::answerWrongly(const Bytes& challenge) {
  Bytes key(PSCSocketHostAuth::keySize, 0x5A);
  Bytes nonce(PSCSocketHostAuth::nonceSize, 0x11);
  auto proof = PSCSocketHostAuth::proof(key, "viewer", challenge, nonce);
  if (!proof) return false;
  Bytes response = nonce;
  response.insert(response.end(), proof->begin(), proof->end());
  return write(response);
}

// The host's hello is read first, the reply is written, and the host's confirmation then yields
// the cipher. Each step needs the one before it, so a short read or a refused message ends it with
// false.
bool ScriptedHostViewer::runE2E(const std::string& root) {
  auto handshake = PSCE2EHandshake::create(root, false);
  if (!handshake) return false;
  auto hello = read(PSCE2EHandshake::helloSize);
  if (!hello) return false;
  auto actions = handshake->append(*hello);
  if (!actions || actions->empty()) return false;
  auto* reply = std::get_if<PSCE2EHandshake::Send>(&actions->front());
  if (!reply || !write(reply->bytes)) return false;
  auto confirmation = read(PSCE2EHandshake::confirmationSize);
  if (!confirmation) return false;
  auto done = handshake->append(*confirmation);
  if (!done) return false;
  for (auto& action : *done)
    if (auto* established = std::get_if<PSCE2EHandshake::Established>(&action)) cipher_ = established->cipher;
  // Processing the confirmation without an error is not enough; a cipher must have come out of it.
  return cipher_ != nullptr;
}

std::optional<Bytes> ScriptedHostViewer::seal(std::uint8_t type, std::uint8_t channel, std::uint16_t flags,
                                              ByteView body) {
  if (!cipher_) return std::nullopt;
  // The sequence number is spent even when encoding fails or the sealed bytes are never written.
  auto sealed = cipher_->encode(type, channel, flags, sequence_++, body);
  if (!sealed) return std::nullopt;
  return *sealed;
}

bool ScriptedHostViewer::send(std::uint8_t type, std::uint8_t channel, std::uint16_t flags, ByteView body) {
  auto sealed = seal(type, channel, flags, body);
  return sealed && write(*sealed);
}

bool ScriptedHostViewer::sendHello(std::uint32_t viewerCode, std::uint32_t sessionID) {
  auto hello = PSCViewerWire::hello(viewerCode, sessionID, *PSCViewerOptions::make(0, 30, 2, 0, 8), 1280, 720);
  return hello && send(PSCMessageType::hello, 0, 0, *hello);
}

// The timeout applies to the header and to the rest separately, so a call can take up to twice as
// long. Nullopt stands for a missing cipher, a timeout, a closed connection, a bad header or a
// body that does not open.
std::optional<PSCTCPMessage> ScriptedHostViewer::receive(std::chrono::milliseconds timeout) {
  if (!cipher_) return std::nullopt;
  auto header = read(PSCTCPWire::headerSize, timeout);
  if (!header) return std::nullopt;
  auto parsed = PSCTCPWire::header(*header);
  if (!parsed) return std::nullopt;
  // The header gives the plain body's length; the sealed form is longer by the fixed overhead,
  // which includes the counter in front.
  auto rest = read(parsed->length + PSCTCPAead::overhead, timeout);
  if (!rest) return std::nullopt;
  ByteView sealed(*rest);
  // The counter is split off the front and the remainder is the sealed body. The header goes in as
  // received, not as parsed.
  auto body = cipher_->open(*header, sealed.first(PSCTCPAead::counterSize), sealed.subspan(PSCTCPAead::counterSize));
  if (!body) return std::nullopt;
  return PSCTCPMessage{parsed->type, parsed->channel, parsed->flags, parsed->sequence, std::move(*body)};
}

// Messages of other types are read and dropped, so they cannot be fetched afterwards. Each
// receive() gets only the time left: if 3 of 10 seconds went on other messages, the next call is
// given 7.
std::optional<PSCTCPMessage> ScriptedHostViewer::receiveType(std::uint8_t type, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto message = receive(left);
    if (!message) return std::nullopt;
    if (message->type == type) return message;
  }
}

}  // namespace velmora::test
