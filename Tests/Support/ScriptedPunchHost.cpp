/*
 * Runs real host punch routes beside a scripted gateway peer. prepare builds a route for one
 * request, waits for its candidates and puts them into the acknowledgement. punch then takes the
 * viewer's candidates from the peer, hands them to the newest route and waits for the winning
 * stream. The two calls and the route's callback meet in State under one lock, and punch needs an
 * earlier successful prepare.
 */
#include "Support/ScriptedPunchHost.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Gateway/SessionNegotiationMachine.hpp"
#include "KeloMacCore/Routes/NominatedPunchConnection.hpp"
#include "KeloMacCore/Routes/TCPPunchHostRoute.hpp"
#include "KeloMacCore/Routes/TCPPunchSession.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"
#include "KeloMacCore/Wire/TCPPunchCandidate.hpp"
#include "Support/ScriptedSessionPeer.hpp"

namespace velmora::testing {

struct ScriptedPunchHost::State {
  TCPPunchObservationEndpoint observer;
  std::string password;
  std::mutex lock;
  std::condition_variable changed;
  // Earlier routes stay alive until the destructor, though punch uses only the last one.
  std::vector<std::unique_ptr<TCPPunchHostRoute>> routes;
  std::optional<TCPPunchSession> latest;
  std::size_t answered = 0;  // candidate messages already handed to a route
  std::shared_ptr<NominatedPunchConnection> nominated;
};

namespace {

// Gives nothing for a missing key, a value strictInteger refuses, or one outside 32 unsigned bits:
// 4294967295 passes, while -1 and 4294967296 do not.
std::optional<std::uint32_t> integer(const JSONValue::Object& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end()) return std::nullopt;
  auto value = SessionNegotiationMachine::strictInteger(found->second);
  if (!value || *value < 0 || *value > 0xFFFF'FFFF) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

ScriptedPunchHost::ScriptedPunchHost(TCPPunchObservationEndpoint observer, std::string password)
    : state_(std::make_shared<State>()) {
  state_->observer = std::move(observer);
  state_->password = std::move(password);
}

ScriptedPunchHost::~ScriptedPunchHost() {
  // A route's end waits for its callback, which takes the lock: end the routes outside it.
  decltype(state_->routes) routes;
  {
    std::lock_guard guard(state_->lock);
    routes.swap(state_->routes);
  }
  routes.clear();
}

// Blocks for up to five seconds while candidates are gathered. The acknowledgement is changed only
// after every step that can return false, so a failed call leaves it as it was.
bool ScriptedPunchHost::prepare(const JSONValue::Object& request, JSONValue::Object& ack) {
  const auto transport = request.find("transport");
  if (transport == request.end() || transport->second != JSONValue("dt")) return false;
  const auto sid = integer(request, "sessionId");
  const auto viewer = integer(request, "srcUniqueId");
  const auto host = integer(request, "destUniqueId");
  if (!sid || !viewer || !host) return false;
  auto session = TCPPunchSession::make(*sid, *viewer, *host, TCPPunchRole::host,
                                       TCPPunchSession::PasswordPSK{KeloPasswordProof::pskHex(state_->password)});
  if (!session) return false;

  // State owns the routes, so a strong pointer in the route's callback would form a cycle and keep
  // both alive.
  std::weak_ptr<State> weak = state_;
  auto route = TCPPunchHostRoute::make(
      *session, state_->observer, [] { return true; },
      [weak](std::expected<std::shared_ptr<NominatedPunchConnection>, TCPPunchError> result) {
        auto self = weak.lock();
        // A failed race is not recorded, so punch simply runs into its timeout.
        if (!self || !result) return;
        {
          std::lock_guard guard(self->lock);
          self->nominated = *result;
        }
        self->changed.notify_all();
      });
  if (!route) return false;
  // Shared with the callback, so a result that comes after the wait below has timed out still
  // finds a live promise.
  auto ready = std::make_shared<std::promise<std::expected<std::vector<TCPPunchCandidate>, TCPPunchError>>>();
  auto candidates = ready->get_future();
  (*route)->prepare([ready](auto result) { ready->set_value(std::move(result)); });
  if (candidates.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
  auto gathered = candidates.get();
  if (!gathered) return false;

  JSONValue::Array list;
  for (const auto& candidate : *gathered) list.push_back(candidate.json());
  // An endpoint already in the acknowledgement keeps its fields and gains the candidates; the
  // fallback serves only when there is no object.
  JSONValue endpoint = ack["host_endpoint"];
  if (!endpoint.isObject()) endpoint = JSONValue::Object{{"port", 40000}, {"inside_ip", "127.0.0.1"}};
  JSONValue::Object fields = *endpoint.asObject();
  fields["host_tcp_cands"] = JSONValue(std::move(list));
  ack["host_endpoint"] = JSONValue(std::move(fields));

  std::lock_guard guard(state_->lock);
  state_->routes.push_back(std::move(*route));
  state_->latest = *session;
  // Without this, the next punch could return a stream won by an earlier route.
  state_->nominated.reset();
  return true;
}

std::shared_ptr<AppleTCPStream> ScriptedPunchHost::punch(ScriptedSessionPeer& peer, std::chrono::milliseconds wait) {
  std::size_t index = 0;
  {
    std::lock_guard guard(state_->lock);
    // Also the index of the next unused message: after one was handed over, punch waits for two
    // and takes the one at index 1. A timeout or unparsable candidates leave the count alone, so
    // the next call tries the same message again.
    index = state_->answered;
  }
  if (!peer.waitFor("session.tcp_candidates", index + 1, wait)) return nullptr;
  const JSONValue::Object message = peer.received("session.tcp_candidates").at(index);
  auto candidates = TCPPunchCandidate::parseArray(message.at("tcp_cands"));
  if (!candidates) return nullptr;

  std::unique_lock guard(state_->lock);
  state_->answered = index + 1;
  if (state_->routes.empty() || !state_->latest) return nullptr;
  const TCPPunchSession session = *state_->latest;
  // The route's replies leave through peer, which is held by reference and must outlive their use.
  state_->routes.back()->receive(*candidates, [&peer](const GatewayEvent& event, std::function<void(bool)> done) {
    if (const JSONValue::Object* body = event.data.asObject()) peer.sendRelay(*body);
    if (done) done(false);
  });
  // Waiting releases the lock, which the route's callback needs to store its stream.
  if (!state_->changed.wait_for(guard, wait, [&] { return state_->nominated != nullptr; })) return nullptr;
  auto taken = state_->nominated->takeForHost(session.hostCode, session.viewerCode, session.sessionID);
  return taken ? *taken : nullptr;
}

}  // namespace velmora::testing
