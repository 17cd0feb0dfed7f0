#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"

namespace velmora::testing {

class ScriptedPSCHost;

// A device that registers with a TestGateway (registry mode, plain TCP) through a real registered
// gateway client and answers each relayed "session.init" as a host would: an acknowledgement with
// its endpoints and the end-to-end answer, a refusal with a reason, or nothing at all. It opens no
// listener: what the ack names is whatever the script says.
class ScriptedSessionPeer {
 public:
  enum class Answer { ack, nack, silence };

  struct Script {
    Answer answer = Answer::ack;
    // The connection password the peer checks the viewer's proof against ("" for none).
    std::string password{};
    std::string nackReason = "busy";
    // "host_endpoint" of the acknowledgement.
    JSONValue::Object hostEndpoint{{"port", 40000}, {"inside_ip", "127.0.0.1"}, {"public_ip", ""}};
    // Extra top-level keys of the acknowledgement ("tcp_auth", "relayRoomId", "relayIP", ...).
    JSONValue::Object extra{};
    // Last change to the acknowledgement's body before it leaves.
    std::function<void(JSONValue::Object&)> editAck{};
  };

  // Acknowledges a request proving `password` with `media` as the host's endpoint and ticket.
  static Script acknowledgingWith(const ScriptedPSCHost& media, std::string password);

  ScriptedSessionPeer(std::uint16_t gatewayPort, Script script, std::string deviceID = "scripted-peer");
  ~ScriptedSessionPeer();
  ScriptedSessionPeer(const ScriptedSessionPeer&) = delete;
  ScriptedSessionPeer& operator=(const ScriptedSessionPeer&) = delete;

  // This peer's access code once registered, or "" after the wait.
  std::string waitForCode(std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
  void setScript(Script script);
  // Answers a request received earlier (while silent) with the current script, as if it came now:
  // for a host that can only be set up once it knows the request's session id.
  void answer(const JSONValue::Object& request);

  // Every relayed message received, in order.
  std::vector<JSONValue::Object> received() const;
  // The bodies of the received messages of this kind.
  std::vector<JSONValue::Object> received(const std::string& kind) const;
  bool waitFor(const std::string& kind, std::size_t count,
               std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
  // Sends a relayed body through this peer's gateway client.
  void sendRelay(JSONValue::Object body);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::testing
