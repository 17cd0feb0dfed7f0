#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/NetworkConnection.hpp"
#include "KeloMacCore/Routes/OwnedTCPDescriptor.hpp"
#include "KeloMacCore/Wire/TCPPunchCandidate.hpp"

namespace velmora {

// A TCP stream over a plain non-blocking socket bound to a chosen local port that connects out to
// its peer (simultaneous open for hole punching). Offers the states, completion shapes and errors
// of NetworkConnection. Each stream runs on its own queue; every completion and state change is
// delivered asynchronously on the callback queue given to start() (on the stream's queue when
// none is given).
class ActiveOpenTCPStream {
 public:
  using StateHandler = NetworkConnection::StateHandler;
  using ReceiveCompletion = NetworkConnection::ReceiveCompletion;
  using SendCompletion = NetworkConnection::SendCompletion;

  static constexpr std::size_t maxQueuedWrites = 128;
  static constexpr std::size_t maxQueuedBytes = 2'097'152;
  static constexpr std::size_t maxReceive = 65'536;

  // An IPv4 socket with SO_REUSEADDR and SO_REUSEPORT, TCP_NODELAY and SO_KEEPALIVE, non-blocking,
  // bound to 0.0.0.0:localPort. Local port 0 is invalidConfiguration; a socket, option or bind
  // failure is network (the socket is closed).
  static std::expected<std::shared_ptr<ActiveOpenTCPStream>, TCPPunchError> make(std::uint16_t localPort,
                                                                                 TCPPunchCandidate peer);
  // Stops the event sources; the descriptor closes once they have let go of it.
  ~ActiveOpenTCPStream();
  ActiveOpenTCPStream(const ActiveOpenTCPStream&) = delete;
  ActiveOpenTCPStream& operator=(const ActiveOpenTCPStream&) = delete;

  const TCPPunchCandidate& peer() const;
  std::uint16_t localPort() const;

  // Connects; ignored once started or stopped. A refused connect fails with ECONNREFUSED.
  void start(std::optional<DispatchQueue> callbackQueue = std::nullopt);
  NetworkConnectionState state() const;
  void setStateHandler(StateHandler handler);
  // Before ready or after the end: ENOTCONN, isComplete. A second pending receive or bounds
  // outside 1...65,536: EINVAL. The peer closing completes a pending receive with what arrived.
  void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion);
  // Before ready or after the end: ENOTCONN. Over 128 queued writes or 2 MiB: ENOBUFS.
  void send(Bytes bytes, SendCompletion completion);
  // Ends the stream: a pending receive and every queued write complete (writes with ECANCELED).
  void cancel();

  // For tests: the descriptor's owner, to see when it is closed.
  std::weak_ptr<const OwnedTCPDescriptor> descriptor() const;

  struct Impl;

 private:
  explicit ActiveOpenTCPStream(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora
