#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Routes/AppleTCPStream.hpp"
#include "KeloMacCore/Routes/TCPPunchObservationEndpoint.hpp"

namespace velmora::testing {

class ScriptedSessionPeer;

// The host's half of route DP beside a ScriptedSessionPeer: a real host punch route per DP
// request, gathering from an observation service, whose candidates go into the peer's
// acknowledgement; the viewer's candidates are answered through the peer and the race's winning
// stream is kept for the test. The punch token comes from the connection password.
class ScriptedPunchHost {
 public:
  ScriptedPunchHost(TCPPunchObservationEndpoint observer, std::string password);
  ~ScriptedPunchHost();
  ScriptedPunchHost(const ScriptedPunchHost&) = delete;
  ScriptedPunchHost& operator=(const ScriptedPunchHost&) = delete;

  // For an acknowledgement edit: when `request` asks for route DP, prepares a route for it and adds
  // its candidates to the acknowledgement's "host_endpoint". False when the route could not be
  // prepared (the acknowledgement then carries none).
  bool prepare(const JSONValue::Object& request, JSONValue::Object& ack);

  // Waits for the viewer's candidates for the latest prepared route, answers them through `peer`
  // and waits until the race nominated a stream; that stream, taken for the host, or null.
  std::shared_ptr<AppleTCPStream> punch(ScriptedSessionPeer& peer,
                                        std::chrono::milliseconds wait = std::chrono::seconds(10));

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::testing
