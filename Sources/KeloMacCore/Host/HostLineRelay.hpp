#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Admission/KeloIncomingFailure.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {

class DispatchQueue;
class PSCHostStream;

// Where the host reaches the line relay; the acknowledgement announces the same host and port.
struct HostLineRelayEndpoint {
  static constexpr std::uint16_t standardPort = 59989;
  std::string host;
  std::uint16_t port = standardPort;
};

// The host's side of one line-relay room: opens the plain TCP connection, registers the room, waits
// for the viewer's multiplex line, answers it and hands over the paired stream, which then carries
// socket authentication and the media exactly as a listener's socket would. Runs on the host
// transport's queue and reports there; cancel() ends it without a report. The host log gets the
// socket's states and the viewer's line, escaped.
class HostLineRelay : public std::enable_shared_from_this<HostLineRelay> {
 public:
  struct Events {
    // The registration line left: the acknowledgement may go to the viewer.
    std::function<void()> onRegistered;
    std::function<void(std::shared_ptr<PSCHostStream>)> onPaired;
    // `registered`: whether onRegistered was already reported.
    std::function<void(KeloIncomingFailure, bool registered)> onFailed;
  };

  static constexpr std::size_t lineLimit = 64;
  static constexpr std::string_view viewerMark = "QVMUX1|viewer";
  static constexpr std::string_view hostAnswer = "QVMUX1|host\n";

  // The room of a session: the host code then the session id, in decimal, no separator.
  static std::string roomName(std::uint32_t hostCode, std::uint32_t sessionID);
  static Bytes registrationLine(std::string_view room);

  HostLineRelay(const DispatchQueue& queue, Events events);
  ~HostLineRelay();
  HostLineRelay(const HostLineRelay&) = delete;
  HostLineRelay& operator=(const HostLineRelay&) = delete;

  void start(const HostLineRelayEndpoint& endpoint, std::string room);
  void cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora
