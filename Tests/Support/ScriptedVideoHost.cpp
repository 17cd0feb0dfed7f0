/*
 * Joins a scripted gateway peer to a scripted media host, so that a viewer's session request leads
 * to a video connection. As an acknowledgement leaves, the peer's editAck hook builds a media host
 * from it, writes that host's port and ticket into the body and keeps the host as the latest one.
 * The hook runs on the gateway thread while tests ask for the host from their own, so the pointer
 * is read and replaced under the state's lock.
 */
#include "Support/ScriptedVideoHost.hpp"

#include <algorithm>
#include <mutex>

#include "Support/ScriptedHostVideo.hpp"
#include "Support/ScriptedPSCHost.hpp"
#include "Support/ScriptedSessionPeer.hpp"

namespace velmora::testing {

struct ScriptedVideoHost::State {
  Options options;
  mutable std::mutex lock;
  std::shared_ptr<ScriptedPSCHost> media;

  // On the peer's gateway thread, as the acknowledgement leaves: the media host for its session.
  void acknowledge(JSONValue::Object& ack) {
    auto script = ScriptedPSCHost::forAcknowledgement(ack);
    script.width = options.width;
    script.height = options.height;
    script.codec = static_cast<std::uint8_t>(options.codec);
    // Built before the lock is taken, since its port and ticket must go into the acknowledgement;
    // the lock covers just the pointer swap.
    auto host = std::make_shared<ScriptedPSCHost>(std::move(script));
    ack["host_endpoint"] = JSONValue::Object{{"port", host->port()}, {"inside_ip", "127.0.0.1"}, {"public_ip", ""}};
    ack["tcp_auth"] = host->tcpAuth();
    std::lock_guard guard(lock);
    media = std::move(host);
  }
};

namespace {

ScriptedSessionPeer::Script peerScript(const std::shared_ptr<ScriptedVideoHost::State>& state) {
  ScriptedSessionPeer::Script script;
  script.password = state->options.password;
  // Held weakly, so a script that outlives the state leaves the acknowledgement unchanged instead
  // of keeping the state alive.
  std::weak_ptr<ScriptedVideoHost::State> weak = state;
  script.editAck = [weak](JSONValue::Object& ack) {
    if (auto held = weak.lock()) held->acknowledge(ack);
  };
  return script;
}

}  // namespace

ScriptedVideoHost::ScriptedVideoHost(std::uint16_t gatewayPort, Options options)
    : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  // The options must be stored first, because the script takes its password from them.
  peer_ = std::make_unique<ScriptedSessionPeer>(gatewayPort, peerScript(state_), state_->options.deviceID);
}

ScriptedVideoHost::~ScriptedVideoHost() {
  // The peer answers no request once it is gone; the media host goes after it.
  peer_.reset();
}

std::string ScriptedVideoHost::waitForCode(std::chrono::milliseconds wait) const { return peer_->waitForCode(wait); }

std::shared_ptr<ScriptedPSCHost> ScriptedVideoHost::media() const {
  std::lock_guard guard(state_->lock);
  return state_->media;
}

bool ScriptedVideoHost::viewerReady() const {
  auto host = media();
  if (!host) return false;
  const auto messages = host->received();
  return std::any_of(messages.begin(), messages.end(),
                     [](const PSCTCPMessage& message) { return message.type == PSCMessageType::ready; });
}

bool ScriptedVideoHost::send(const std::vector<PSCVideoAccessUnit>& units) const {
  // Holds its own reference, so a newer session that replaces the media host midway does not
  // destroy this one during the loop.
  auto host = media();
  if (!host) return false;
  for (const auto& unit : units)
    if (!sendVideoUnit(*host, unit)) return false;
  return true;
}

}  // namespace velmora::testing
