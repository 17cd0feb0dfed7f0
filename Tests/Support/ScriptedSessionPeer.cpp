#include "Support/ScriptedSessionPeer.hpp"

#include <condition_variable>
#include <mutex>

#include "KeloMacCore/Gateway/GatewayDialPlan.hpp"
#include "KeloMacCore/Gateway/RegisteredGatewayClient.hpp"
#include "KeloMacCore/Gateway/SessionNegotiationMachine.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Support/ScriptedPSCHost.hpp"

namespace velmora::testing {

struct ScriptedSessionPeer::State : std::enable_shared_from_this<ScriptedSessionPeer::State> {
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  Script script;
  std::string code;
  std::vector<JSONValue::Object> messages;
  std::unique_ptr<RegisteredGatewayClient> client;

  // Call with the lock held and a code present, since stoul throws on an empty string.
  std::uint32_t ownNumber() const { return static_cast<std::uint32_t>(std::stoul(code)); }

  void onEvent(const GatewayEvent& event) {
    if (event.event != "relay") return;
    auto body = SessionNegotiationMachine::object(event.data);
    if (!body) return;
    Script current;
    std::uint32_t self = 0;
    {
      // Script and number are copied so that the answer runs unlocked. An editAck hook can then
      // call received() or setScript() without deadlock, and a script set meanwhile applies from
      // the next request.
      std::lock_guard guard(lock);
      messages.push_back(*body);
      current = script;
      self = code.empty() ? 0 : ownNumber();
    }
    changed.notify_all();
    const std::string* kind = event.data.findString("kind");
    // A request met with silence has still been recorded, so waitFor finds it.
    if (kind == nullptr || *kind != "session.init" || current.answer == Answer::silence) return;
    answer(*body, current, self);
  }

  void answer(const JSONValue::Object& request, const Script& current, std::uint32_t self) {
    const JSONValue& viewer = request.at("srcUniqueId");
    const JSONValue& sid = request.at("sessionId");
    // The direction is reversed: this peer becomes the source and the requesting viewer the
    // destination.
    JSONValue::Object reply{{"srcUniqueId", self}, {"destUniqueId", viewer}, {"sessionId", sid}};
    if (current.answer == Answer::nack) {
      reply["kind"] = "session.init.nack";
      reply["reason"] = current.nackReason;
      send(std::move(reply));
      return;
    }
    const std::vector<std::string> passwords{KeloPasswordProof::pskHex(current.password)};
    // Checks the request's offer and password proof. It works on the shared store, the same one
    // from which ScriptedPSCHost::forSession reads the root for its handshake.
    if (!SessionE2EStore::shared().accept(request, self, passwords)) {
      reply["kind"] = "session.init.nack";
      reply["reason"] = "auth_failed";
      send(std::move(reply));
      return;
    }
    reply["kind"] = "session.init.ack";
    reply["host_endpoint"] = current.hostEndpoint;
    // Extra fields replace equal keys set above, even host_endpoint. editAck runs last and so sees
    // the reply as it will be sent.
    for (const auto& [key, value] : current.extra) reply[key] = value;
    if (current.editAck) current.editAck(reply);
    send(std::move(reply));
  }

  // The completion handler drops the error, so callers don't learn whether the relay went out.
  void send(JSONValue::Object body) {
    client->send({"relay", JSONValue(std::move(body))}, [] { return true; }, false, [](std::error_code) {});
  }
};

ScriptedSessionPeer::ScriptedSessionPeer(std::uint16_t gatewayPort, Script script, std::string deviceID)
    : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  // State owns the client and the client holds these callbacks, so a strong pointer would keep
  // both alive for good.
  std::weak_ptr<State> weak = state_;
  RegisteredGatewayClient::Callbacks callbacks;
  callbacks.onState = [weak](const RegisteredGatewayClientState& state) {
    auto self = weak.lock();
    if (!self) return;
    // Other states are ignored, so the last code remains after the client leaves the online state.
    if (const auto* online = state.isOnline()) {
      {
        std::lock_guard guard(self->lock);
        self->code = online->accessCode;
      }
      self->changed.notify_all();
    }
  };
  callbacks.onEvent = [weak](const GatewayEvent& event) {
    if (auto self = weak.lock()) self->onEvent(event);
  };
  LegacyDeviceRegistration registration{std::move(deviceID), std::string(64, 'c'), "", "apple-1.2.3",
                                        KeloAppleDeviceKind::macOS, "", 0, ""};
  // The client must be in State before start, because an event may arrive at once and its answer
  // is sent through this pointer.
  state_->client = std::make_unique<RegisteredGatewayClient>(std::move(registration), std::move(callbacks));
  const GatewayDialPlan plan{"127.0.0.1", gatewayPort, GatewayConnectionProtection::legacyTCP, 8.0, std::nullopt,
                             std::nullopt};
  (void)state_->client->start(plan);
}

ScriptedSessionPeer::~ScriptedSessionPeer() { state_->client->stop(); }

// Returns an empty string when the wait runs out.
std::string ScriptedSessionPeer::waitForCode(std::chrono::milliseconds wait) const {
  std::unique_lock guard(state_->lock);
  state_->changed.wait_for(guard, wait, [&] { return !state_->code.empty(); });
  return state_->code;
}

// Port and ticket are read here, once, so the script fits this media host only and has to be built
// after it.
ScriptedSessionPeer::Script ScriptedSessionPeer::acknowledgingWith(const ScriptedPSCHost& media, std::string password) {
  Script ack;
  ack.password = std::move(password);
  ack.hostEndpoint = {{"port", media.port()}, {"inside_ip", "127.0.0.1"}, {"public_ip", ""}};
  ack.extra = {{"tcp_auth", media.tcpAuth()}};
  return ack;
}

void ScriptedSessionPeer::setScript(Script script) {
  std::lock_guard guard(state_->lock);
  state_->script = std::move(script);
}

// Does not look at Answer::silence, so a request left unanswered under that script can be
// acknowledged later by passing it here.
void ScriptedSessionPeer::answer(const JSONValue::Object& request) {
  Script current;
  std::uint32_t self = 0;
  {
    std::lock_guard guard(state_->lock);
    current = state_->script;
    self = state_->code.empty() ? 0 : state_->ownNumber();
  }
  state_->answer(request, current, self);
}

std::vector<JSONValue::Object> ScriptedSessionPeer::received() const {
  std::lock_guard guard(state_->lock);
  return state_->messages;
}

std::vector<JSONValue::Object> ScriptedSessionPeer::received(const std::string& kind) const {
  std::vector<JSONValue::Object> found;
  for (auto& body : received()) {
    auto it = body.find("kind");
    if (it != body.end() && it->second.asString() && *it->second.asString() == kind) found.push_back(body);
  }
  return found;
}

// The count is taken before the lock, so a message can arrive unnoticed between the check and the
// wait; the 20 ms limit on each wait bounds that delay. The count comes before the deadline, so
// even a zero wait checks once.
bool ScriptedSessionPeer::waitFor(const std::string& kind, std::size_t count, std::chrono::milliseconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (received(kind).size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock guard(state_->lock);
    state_->changed.wait_for(guard, std::chrono::milliseconds(20));
  }
  return true;
}

void ScriptedSessionPeer::sendRelay(JSONValue::Object body) { state_->send(std::move(body)); }

}  // namespace velmora::testing
