#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Wire/PSCTCPMessage.hpp"

namespace velmora::testing {

// The host end of a PSC media connection, scripted for viewer tests: listens on 127.0.0.1 (port 0),
// accepts one connection at a time, challenges it with a real socket ticket, runs the end-to-end
// handshake in the host role, records every message the viewer sends and answers the hello with a
// welcome. Further messages go out on cue.
class ScriptedPSCHost {
 public:
  struct Script {
    std::uint32_t sessionID = 0x1000'2001;
    std::uint32_t viewer = 123'456'789;
    std::uint32_t host = 987'654'321;
    bool authenticate = true;  // challenge each socket with the ticket
    std::string root;          // 64 hex digits; empty: no end-to-end handshake
    // Read at each connection when `root` is empty: a root the session agrees only after this
    // host was built (empty: no handshake).
    std::function<std::string()> rootFrom{};
    bool answerHello = true;
    bool silent = false;       // accept and never say anything
    int width = 1280;
    int height = 720;
    std::uint8_t codec = 0;
    // Where to listen: any loopback address (127.0.0.2 is a second host on one machine) and a
    // port, 0 for a free one.
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    // Each message the viewer sends, once recorded, on the host's thread: a service the test runs
    // behind this host answers it there.
    std::function<void(const PSCTCPMessage&)> onMessage{};
  };

  // The host of a session the viewer asked for through the gateway: the root of the end-to-end
  // handshake is the one the session's negotiation agreed, a small picture.
  static Script forSession(std::uint32_t sessionID, std::uint32_t viewer, std::uint32_t host);
  // The same for the session an acknowledgement about to leave answers.
  static Script forAcknowledgement(const JSONValue::Object& ack);

  explicit ScriptedPSCHost(Script script);
  ~ScriptedPSCHost();
  ScriptedPSCHost(const ScriptedPSCHost&) = delete;
  ScriptedPSCHost& operator=(const ScriptedPSCHost&) = delete;

  std::uint16_t port() const;
  // The acknowledgement's "tcp_auth" object of this host's ticket.
  JSONValue tcpAuth() const;

  // Sends one message, sealed once the handshake established a cipher. False when no connection.
  bool send(std::uint8_t type, std::uint8_t channel, Bytes body, std::uint16_t flags = 0);
  // The same for a whole message, its sequence number kept (a video unit's, say).
  bool send(PSCTCPMessage message);
  bool sendRaw(const Bytes& bytes);
  // Closes the current connection (FIN).
  void closeConnection();

  std::vector<PSCTCPMessage> received() const;
  // Waits (at most five seconds) until at least `count` messages arrived.
  bool waitForMessages(std::size_t count) const;
  // True once the current connection has its cipher (or passed authentication without one).
  bool waitUntilStreaming() const;
  std::size_t connections() const;
  // Waits (at most ten seconds) until `count` connections ended; everything the viewer sent on
  // them has been received by then.
  bool waitUntilClosed(std::size_t count) const;
  // Socket authentication or handshake failures seen.
  std::size_t failures() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Writes a valid 28-byte welcome body.
Bytes welcomeBody(std::uint32_t sessionID, int width, int height, std::uint8_t codec);

}  // namespace velmora::testing
