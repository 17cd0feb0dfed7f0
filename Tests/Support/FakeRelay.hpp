#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Routes/RelayConnection.hpp"
#include "Support/TestCertificates.hpp"

namespace velmora::testing {

// A relay node on 127.0.0.1 (port 0) speaking one join protocol: the quellan text line (a host's
// line ends in "S", a viewer's in "C"), the JSON join line over plain TCP (which also takes
// quellan lines, as the line relay does), or the unified relay's join line over TLS. It records every
// registration exactly as received and pairs a room's viewer with its host: either a host that
// joined by connection (the relay then only carries bytes, confirmation lines included), or a
// stand-in for the host that dials a loopback port when a viewer joins, answers the viewer's
// confirmation with the host's line and then carries bytes between the viewer and that port. A
// joined host may likewise meet a stand-in viewer dialled on a loopback port.
class FakeRelay {
 public:
  using Protocol = RelayJoinProtocol;

  struct Options {
    Protocol protocol = Protocol::keloAll;
    // The node's certificate; required for the unified protocol.
    std::optional<TestIdentity> tls;
    // When set, the stand-in host of every room is this loopback port.
    std::uint16_t hostPort = 0;
    // When set, a host that joins is paired with a stand-in viewer: a plain connection the relay
    // dials to this loopback port, carrying bytes as a joined viewer's would.
    std::uint16_t viewerPort = 0;
    // Replace the join reply a viewer (a host) gets (line feed included).
    std::optional<std::string> viewerJoinReply;
    std::optional<std::string> hostJoinReply;
    // The line the stand-in host answers the viewer's confirmation with (line feed included).
    std::string hostLine = "QVMUX1|host\n";
    // What the relay does when a room's second side joins: carries bytes between the two, closes
    // both, aborts both (a reset), or keeps both open carrying nothing.
    enum class Pairing { carry, drop, reset, stall };
    Pairing pairing = Pairing::carry;
    // Which joins are admitted (room id, role, token); a refused one gets "ok":false. Default: all.
    std::function<bool(const std::string& room, const std::string& role, const std::string& token)> admit;
    // Where to listen: tests keep loopback and a free port; a relay process standing in for an
    // installation's relay takes that relay's fixed port on an address of its own.
    std::string listenAddress = "127.0.0.1";
    std::uint16_t listenPort = 0;
  };

  struct Join {
    Bytes registration;      // the first bytes of the connection, exactly as received
    std::string serverName;  // the name the client asked for (TLS only)
    std::string role;        // "viewer" or "host"
    std::string room;        // the room id named
    std::chrono::steady_clock::time_point registered;
    // When the viewer's confirmation reached the stand-in host.
    std::optional<std::chrono::steady_clock::time_point> confirmed;
  };

  explicit FakeRelay(Options options);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::uint16_t port() const;
  std::vector<Join> joins() const;
  // Waits (at most five seconds) until `count` joins were recorded, and for each viewer of the
  // stand-in, its confirmation.
  bool waitForJoins(std::size_t count, bool confirmed = false) const;
  // Waits (at most five seconds) until `count` connections ended, whichever side ended them:
  // whatever their other side sent before has been read and recorded by then.
  bool waitForClosed(std::size_t count) const;
  // Registrations that were not understood (the connection was closed).
  std::size_t refusals() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::testing
