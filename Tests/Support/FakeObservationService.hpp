#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KeloMacCore/Routes/TCPPunchObservationEndpoint.hpp"
#include "KeloMacCore/Wire/TCPPunchCandidate.hpp"

namespace velmora::testing {

// A NAT observation service on 127.0.0.1 (port 0). By default it answers every connection with
// one line {"publicIp": <peer address>, "publicPort": <peer port>} followed by a line feed, as it
// saw the peer, and keeps the connection open. A script can change the answer per connection:
// other bytes (split into several writes), silence, or closing.
class FakeObservationService {
 public:
  struct Answer {
    // Written one after another, each as its own write; empty: say nothing.
    std::vector<std::string> pieces;
    bool closeAfterwards = false;  // close once the pieces are written
  };
  struct Seen {
    std::size_t order;  // accept order, from 0
    std::string address;
    std::uint16_t port;
  };
  // Given what the connection looks like, what to answer. Default: reply(address, port).
  using Script = std::function<Answer(const Seen&)>;

  explicit FakeObservationService(Script script = {});
  // At a given address and port (an installation's service has a fixed port); throws
  // std::system_error when it cannot bind.
  FakeObservationService(const std::string& listenAddress, std::uint16_t listenPort, Script script = {});
  ~FakeObservationService();
  FakeObservationService(const FakeObservationService&) = delete;
  FakeObservationService& operator=(const FakeObservationService&) = delete;

  std::uint16_t port() const;
  TCPPunchObservationEndpoint endpoint() const;
  TCPPunchCandidate candidate() const;

  // The default reply line, line feed included.
  static std::string reply(const std::string& address, std::uint16_t port);

  // Connections accepted so far, in accept order.
  std::vector<Seen> seen() const;
  // Waits (at most five seconds) for `count` accepted connections.
  bool waitForConnections(std::size_t count) const;
  // Writes more bytes on the still open connection whose peer has that port; false if none.
  bool sendOn(std::uint16_t peerPort, const std::string& bytes);
  // Closes the connection whose peer has that port; false if none.
  bool closeConnection(std::uint16_t peerPort);
  // Waits (at most five seconds) until the connection from that port was closed by the peer.
  bool waitForPeerClose(std::uint16_t peerPort) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::testing
