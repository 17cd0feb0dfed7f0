#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Wire/PSCTCPMessage.hpp"

namespace velmora {
class PSCTCPAead;
}

namespace velmora::test {

// The viewer side of a host media connection, driven step by step by a test over a real loopback
// socket: socket authentication, the end-to-end handshake, then sealed PSC messages. Every read
// waits at most `timeout`.
class ScriptedHostViewer {
 public:
  static constexpr std::chrono::milliseconds defaultTimeout{5000};

  // From `source` when given (any 127.x.y.z address stands for another machine on loopback).
  static std::optional<ScriptedHostViewer> connect(std::uint16_t port, const std::string& address = "127.0.0.1",
                                                   const std::string& source = {});
  // Drives a connection another object opened (a punched stream), through its own copy of the
  // descriptor; the owner must not read from it meanwhile.
  static std::optional<ScriptedHostViewer> adopt(int descriptor);
  // The first connection a listening descriptor accepts within the timeout (a relay's stand-in
  // viewer dialling the test).
  static std::optional<ScriptedHostViewer> accept(int listener, std::chrono::milliseconds timeout = defaultTimeout);

  ScriptedHostViewer(ScriptedHostViewer&& other) noexcept;
  ScriptedHostViewer& operator=(ScriptedHostViewer&& other) noexcept;
  ~ScriptedHostViewer();

  std::optional<Bytes> read(std::size_t count, std::chrono::milliseconds timeout = defaultTimeout);
  bool write(ByteView bytes);
  // True when the host closes the connection (end of stream or reset) within the timeout.
  bool closedByHost(std::chrono::milliseconds timeout = defaultTimeout);
  void close();

  // Reads the 52-byte challenge (unless the test already did) and answers it with the ticket from
  // the "tcp_auth" object; true once the host's proof verified.
  bool authenticate(const JSONValue& tcpAuth, std::uint32_t sessionID, std::uint32_t viewer, std::uint32_t host,
                    std::optional<Bytes> challenge = std::nullopt);
  // Answers an already read challenge with a proof made under the wrong key.
  bool answerWrongly(const Bytes& challenge);
  // The viewer's half of the end-to-end handshake under the session root (64 hex digits).
  bool runE2E(const std::string& root);

  bool send(std::uint8_t type, std::uint8_t channel, std::uint16_t flags, ByteView body);
  // The hello of a 1280x720 viewer asking for 30 fps, as most tests send it.
  bool sendHello(std::uint32_t viewerCode, std::uint32_t sessionID);
  // Sends an already sealed frame as it is (for replay tests).
  std::optional<Bytes> seal(std::uint8_t type, std::uint8_t channel, std::uint16_t flags, ByteView body);
  std::optional<PSCTCPMessage> receive(std::chrono::milliseconds timeout = defaultTimeout);
  // Receives until a message of the type arrives; skips video unless asked for.
  std::optional<PSCTCPMessage> receiveType(std::uint8_t type, std::chrono::milliseconds timeout = defaultTimeout);

 private:
  explicit ScriptedHostViewer(int descriptor) : fd_(descriptor) {}

  int fd_ = -1;
  std::shared_ptr<PSCTCPAead> cipher_;
  std::uint32_t sequence_ = 0;
};

}  // namespace velmora::test
