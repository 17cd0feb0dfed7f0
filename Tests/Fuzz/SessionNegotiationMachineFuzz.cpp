// The viewer's negotiation machine reading relayed gateway messages. The first byte picks the
// route; the rest is one message per line, a whole {"event","data"} envelope or a relayed body.
// A body member "e2e": "$" stands for the host's real end-to-end answer and "tcp_auth": "$" for
// a real socket ticket, so the fuzzer reaches acceptance without forging either.
// The machine accepts at most once, only with the real answer, and only an endpoint the route
// can use; it ends only after accepting; once finished it ignores everything.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.hpp"
#include "KeloMacCore/Gateway/SessionInitRequest.hpp"
#include "KeloMacCore/Gateway/SessionNegotiationMachine.hpp"
#include "KeloMacCore/Wire/PSCSocketHostAuth.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Support/ManualClock.hpp"

using namespace velmora;
using Object = JSONValue::Object;

namespace {

constexpr std::uint32_t kViewer = fuzz::kViewerCode;
constexpr std::uint32_t kHost = fuzz::kHostCode;
constexpr std::uint32_t kSid = fuzz::kSessionID;

bool placeholder(const Object& fields, std::string_view key) {
  auto it = fields.find(key);
  return it != fields.end() && it->second.asString() && *it->second.asString() == "$";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Script script(fuzz::input(data, size));
  const SessionRouteMode mode = std::array{SessionRouteMode::direct, SessionRouteMode::tcpPunch,
                                           SessionRouteMode::relay}[script.u8() % 3];
  const SessionInitRequest request =
      SessionInitRequest::make(std::to_string(kViewer), std::to_string(kHost), kSid, mode, "pw").value();

  const ByteView rest = script.rest();
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());

  // The viewer's offer and the host's real answer to it, made only when a message asks for them
  // (each takes a key agreement).
  ManualClock clock;
  SessionE2EStore viewerStore(SessionE2EStore::Limits{}, clock), hostStore(SessionE2EStore::Limits{}, clock);
  JSONValue realE2E, realTicket;
  if (text.find("\"$\"") != std::string_view::npos) {
    Object offer = *request.event().data.asObject();
    FUZZ_CHECK(viewerStore.offer(offer, kViewer).has_value());
    const std::vector<std::string> passwords{std::string(request.pskHex())};
    FUZZ_CHECK(hostStore.accept(offer, kHost, passwords).has_value());
    Object answer{{"kind", "session.init.ack"}, {"sessionId", kSid}, {"destUniqueId", kViewer}};
    FUZZ_CHECK(hostStore.ack(answer).has_value());
    realE2E = answer.at("e2e");
    auto ticket = PSCSocketHostAuth::create(kSid, kViewer, kHost, std::chrono::seconds(5), clock).value();
    realTicket = ticket.acknowledgement().value();
  }

  SessionNegotiationMachine machine(request, &viewerStore, &clock);
  bool accepted = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    auto value = JSONValue::parse(line);
    if (!value) continue;
    GatewayEvent event{"relay", *value};
    if (value->find("event") && value->find("data")) {
      auto envelope = GatewayEvent::fromJSON(*value);
      if (!envelope) continue;
      event = std::move(*envelope);
    }
    bool real = false;
    if (Object* fields = event.data.asObject()) {
      if (placeholder(*fields, "e2e")) {
        (*fields)["e2e"] = realE2E;
        real = true;
      }
      if (placeholder(*fields, "tcp_auth")) (*fields)["tcp_auth"] = realTicket;
    }

    const bool wasActive = machine.active();
    const bool wasFinished = machine.finished();
    auto result = machine.receive(event);
    if (wasFinished) FUZZ_CHECK(result && result->kind == SessionNegotiationResult::Case::ignored);
    if (!result) {
      // Only an acknowledgement can be broken, and a broken one changes nothing.
      FUZZ_CHECK(!wasActive && !machine.active() && !machine.finished());
      continue;
    }
    switch (result->kind) {
      case SessionNegotiationResult::Case::accepted: {
        FUZZ_CHECK(real && !accepted && !wasActive);
        FUZZ_CHECK(machine.active() && !machine.finished());
        FUZZ_CHECK(!viewerStore.secret(kSid, false).empty());
        const SessionEndpoint& endpoint = result->endpoint.value();
        FUZZ_CHECK(endpoint.port != 0);
        FUZZ_CHECK(endpoint.relayRoomID.has_value() == (mode == SessionRouteMode::relay));
        FUZZ_CHECK(!endpoint.relayRoomID || !endpoint.relayRoomID->empty());
        FUZZ_CHECK(!endpoint.insideIP.empty() || !endpoint.publicIP.empty() || endpoint.relayRoomID);
        if (mode == SessionRouteMode::tcpPunch) {
          FUZZ_CHECK(!endpoint.hostCandidates.empty());
          FUZZ_CHECK(endpoint.hostCandidates.size() <= TCPPunchCandidate::maxPeerCandidates);
        } else {
          FUZZ_CHECK(endpoint.hostCandidates.empty());
        }
        if (endpoint.relayPort) FUZZ_CHECK(*endpoint.relayPort != 0);
        if (endpoint.authentication) {
          FUZZ_CHECK(endpoint.authentication->sessionID() == kSid);
          FUZZ_CHECK(endpoint.authentication->viewer() == kViewer && endpoint.authentication->host() == kHost);
        }
        accepted = true;
        break;
      }
      case SessionNegotiationResult::Case::rejected:
        FUZZ_CHECK(machine.finished() && !result->endpoint);
        break;
      case SessionNegotiationResult::Case::ended:
        FUZZ_CHECK(wasActive && !machine.active() && machine.finished() && !result->endpoint);
        break;
      case SessionNegotiationResult::Case::ignored:
        FUZZ_CHECK(machine.active() == wasActive && machine.finished() == wasFinished && !result->endpoint);
        break;
    }
  }
  return 0;
}
