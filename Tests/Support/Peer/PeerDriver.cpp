/*
 * Turns a parsed command into a running test service or an engine session and returns the exit
 * status. runPeer parses the arguments, answers usage errors and help itself and hands the rest to
 * runPeerCommand, which picks a runner by the variant's type. The gateway, relay and observation
 * runners share one shape: build the service, emit "listening" with the port really bound, block
 * in waitForStop, emit what was recorded, tear down and emit "end". Host and view run through the
 * caller's engine and end as unavailable without one.
 */
#include "Support/Peer/PeerDriver.hpp"

#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "Support/FakeObservationService.hpp"
#include "Support/FakeRelay.hpp"
#include "Support/FaultProxy.hpp"
#include "Support/TestCertificates.hpp"
#include "Support/TestGateway.hpp"

namespace velmora::peer {
namespace {

// Blocks the calling thread until a stop is requested. The predicate is constantly false, so a
// spurious wakeup cannot end the wait, and a stop requested before the call makes it return at
// once.
void waitForStop(std::stop_token stop) {
  std::mutex mutex;
  // The _any variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any stopped;
  std::unique_lock lock(mutex);
  stopped.wait(lock, stop, [] { return false; });
}

PeerExit runGateway(const PeerGatewayCommand& command, PeerEventLog& log, std::stop_token stop) {
  testing::TestGateway::Options options;
  options.registry = testing::TestGateway::Registry{};
  options.listenAddress = command.listen.host;
  options.listenPort = command.listen.port;
  if (command.managedRelay) {
    testing::TestGateway::ManagedRelay managed;
    managed.nodeHost = command.managedRelay->host;
    options.registry->managed = managed;
  }
  // Declared outside the block below because the managed relay node's certificate is issued later
  // by the same authority.
  std::optional<testing::TestCertificateAuthority> authority;
  if (command.tlsRoot) {
    authority.emplace("Velmora Demo Root");
    // Also valid for the address listened on, so that peers on other hosts can verify it.
    std::vector<std::string> addresses{"127.0.0.1"};
    // The wildcard addresses mean every interface and are not something a peer connects to, so
    // they are kept out of the certificate.
    if (command.listen.host != "127.0.0.1" && command.listen.host != "0.0.0.0" && command.listen.host != "::")
      addresses.push_back(command.listen.host);
    options.tls = testing::TestGateway::TLS{authority->issue({"localhost"}, addresses)};
    // Written before the gateway is built, so the root file is already there when a script sees
    // "listening".
    authority->writeCertificatePEM(*command.tlsRoot);
  }
  std::unique_ptr<testing::TestGateway> gateway;
  try {
    gateway = std::make_unique<testing::TestGateway>(options);
  } catch (const std::system_error& failure) {
    log.error("listen_failed", failure.what());
    return PeerExit::failed;
  }
  // The managed relay node admits only the rooms this gateway granted, each side with its own
  // token, so a session it carries was brokered here end to end.
  std::mutex refusedLock;
  std::vector<std::pair<std::string, std::string>> refused;
  std::unique_ptr<testing::FakeRelay> node;
  if (command.managedRelay) {
    // The authority exists only when a TLS root path was given, and the node cannot get a
    // certificate without it.
    if (!authority) {
      log.error("usage", "the managed relay node needs the gateway's TLS root");
      return PeerExit::usage;
    }
    testing::FakeRelay::Options nodeOptions;
    nodeOptions.protocol = testing::FakeRelay::Protocol::unifiedKeloTLS;
    nodeOptions.tls = authority->issue({}, {command.managedRelay->host});
    nodeOptions.listenAddress = command.managedRelay->host;
    nodeOptions.listenPort = command.managedRelay->port;
    // Called by the node for a join. A role other than "host" is checked against the viewer's
    // token. The callback keeps a raw gateway pointer and references to locals here, so the node
    // must be gone before any of them.
    nodeOptions.admit = [&, raw = gateway.get()](const std::string& room, const std::string& role,
                                                 const std::string& token) {
      for (const auto& held : raw->managedRooms()) {
        if (held.granted && held.room == room && token == (role == "host" ? held.hostToken : held.viewerToken))
          return true;
      }
      std::lock_guard guard(refusedLock);
      refused.emplace_back(role, room);
      return false;
    };
    try {
      node = std::make_unique<testing::FakeRelay>(std::move(nodeOptions));
    } catch (const std::system_error& failure) {
      log.error("listen_failed", failure.what());
      return PeerExit::failed;
    }
  }
  // Guards `cut`, which the relay handler tests and creates.
  std::mutex cutLock;
  std::unique_ptr<testing::FaultProxy> cut;
  if (command.cutDirectAfter) {
    // Relayed as the registry relays, except the first route D answer, which names the proxy.
    gateway->on("relay", [&, raw = gateway.get()](testing::TestGateway::Session&, const GatewayEvent& event) {
      GatewayEvent relayed = event;
      const std::string* kind = event.data.findString("kind");
      const std::string* room = event.data.findString("relayRoomId");
      const JSONValue* host = event.data.find("host_endpoint");
      const auto port = host ? host->findInteger("port") : std::nullopt;
      // What passes is a direct answer: no relay room, a port to connect to and no TCP candidate
      // list. `port` has a value only when `host` was found, so `host` can be dereferenced after
      // it in this condition.
      if (kind && *kind == "session.init.ack" && (!room || room->empty()) && port && !host->find("host_tcp_cands")) {
        std::lock_guard guard(cutLock);
        // Only the first such answer is rerouted. Once `cut` is set, later answers pass unchanged,
        // so a viewer that reconnects is given the host's own endpoint.
        if (!cut) {
          testing::FaultProxy::Faults faults;
          faults.cutAfterBytes = static_cast<std::size_t>(*command.cutDirectAfter);
          faults.resetOnCut = true;
          // The host listens at its inside address; the viewer is sent to the proxy instead.
          const std::string* inside = host->findString("inside_ip");
          cut = std::make_unique<testing::FaultProxy>(inside && !inside->empty() ? *inside : "127.0.0.1",
                                                      static_cast<std::uint16_t>(*port), faults);
          // The edit goes into the copy `relayed`. The proxy listens on this machine, so both
          // addresses are replaced along with the port; leaving one would let the viewer go round
          // the proxy.
          auto& endpoint = *(*relayed.data.asObject())["host_endpoint"].asObject();
          endpoint["port"] = static_cast<std::int64_t>(cut->port());
          endpoint["inside_ip"] = "127.0.0.1";
          endpoint["public_ip"] = "127.0.0.1";
          // `host` points into `event`, not into the edited `relayed`, so this logs the endpoint
          // the host gave beside the proxy port that replaces it.
          log.emit("proxied", {{"port", JSONValue(static_cast<std::int64_t>(cut->port()))}, {"host", *host}});
        }
      }
      std::string destination;
      // The id may arrive as a JSON number or as text, while the device lookup takes text; 78 and
      // "78" both become "78".
      if (auto number = event.data.findInteger("destUniqueId")) destination = std::to_string(*number);
      if (const std::string* text = event.data.findString("destUniqueId")) destination = *text;
      // Gives the addressed device up to two seconds to be found; when none is, the message is
      // dropped.
      if (auto target = raw->waitForDevice(destination, std::chrono::seconds(2))) target->send(relayed);
    });
  }
  // The file holds whitespace-separated pairs of device id and code. A file that does not exist
  // yet reads as no pairs, which suits a first run. Loading before "listening" is emitted means
  // peers started on that event find their codes in place.
  if (command.codes) {
    std::ifstream in(*command.codes);
    std::string deviceID, code;
    while (in >> deviceID >> code) gateway->rememberCode(deviceID, code);
  }
  log.emit("listening", {{"host", JSONValue(command.listen.host)}, {"port", JSONValue(gateway->port())}});
  waitForStop(stop);
  // Reached only after an orderly stop, so a run that fails to start leaves the earlier file as it
  // was.
  if (command.codes) {
    std::ofstream out(*command.codes, std::ios::trunc);
    for (const auto& [deviceID, code] : gateway->givenCodes()) out << deviceID << ' ' << code << '\n';
  }
  if (node) {
    // What the managed relay did, for a test to see that a session was brokered and carried here.
    for (const auto& [deviceID, code] : gateway->givenCodes()) {
      // Codes without a managed epoch were not registered for managed relay sessions and are left
      // out.
      if (auto epoch = gateway->managedEpoch(code))
        log.emit("managedRegistered",
                 {{"code", JSONValue(code)}, {"epoch", JSONValue(static_cast<std::int64_t>(*epoch))}});
    }
    for (const auto& join : node->joins())
      log.emit("nodeJoined", {{"role", JSONValue(join.role)}, {"room", JSONValue(join.room)}});
    // The node is still running at this point and may refuse another join while the list is read.
    std::lock_guard guard(refusedLock);
    for (const auto& [role, room] : refused)
      log.emit("nodeRefused", {{"role", JSONValue(role)}, {"room", JSONValue(room)}});
  }
  // The order matters. The node's admit callback reads the gateway through a raw pointer, so the
  // node goes first; the gateway's relay handler uses `cut` and `cutLock`, so the gateway goes
  // before the proxy.
  node.reset();
  gateway.reset();
  cut.reset();
  log.emit("end", {{"reason", JSONValue("stopped")}});
  return PeerExit::done;
}

// Serves a test service made by `make` on a free loopback port until told to stop.
template <typename Make>
PeerExit runLoopbackService(PeerEventLog& log, std::stop_token stop, Make make, std::string host = "127.0.0.1",
                            const std::function<void(decltype(*make()) &)>& stopping = {}) {
  // Declared before the try so that it outlives it; the catch then covers only the making of the
  // service, not the serving.
  decltype(make()) service;
  try {
    service = make();
  } catch (const std::system_error& failure) {
    log.error("listen_failed", failure.what());
    return PeerExit::failed;
  }
  log.emit("listening", {{"host", JSONValue(host)}, {"port", JSONValue(service->port())}});
  waitForStop(stop);
  // Runs while the service still exists, because the callback reads its records.
  if (stopping) stopping(*service);
  service.reset();
  log.emit("end", {{"reason", JSONValue("stopped")}});
  return PeerExit::done;
}

// Runs the line relay and reports its joins at stop. "localhost" is turned into the IPv4 loopback
// address, and the "listening" event shows the address after that change.
PeerExit runRelay(const PeerRelayCommand& command, PeerEventLog& log, std::stop_token stop) {
  testing::FakeRelay::Options options;
  options.protocol = testing::FakeRelay::Protocol::keloAll;
  if (command.listen) {
    options.listenAddress = command.listen->host == "localhost" ? "127.0.0.1" : command.listen->host;
    options.listenPort = command.listen->port;
  }
  // What it carried, for a test to see that a session really went through it.
  auto joins = [&log](testing::FakeRelay& relay) {
    for (const auto& join : relay.joins())
      log.emit("joined", {{"role", JSONValue(join.role)}, {"room", JSONValue(join.room)}});
  };
  return runLoopbackService(
      log, stop, [&] { return std::make_unique<testing::FakeRelay>(options); }, options.listenAddress, joins);
}

// Answers every connection with the address and port it came from, as route DP asks.
PeerExit runObservation(const PeerObserveCommand& command, PeerEventLog& log, std::stop_token stop) {
  const std::string host = command.listen ? (command.listen->host == "localhost" ? "127.0.0.1" : command.listen->host)
                                          : "127.0.0.1";
  // Port 0 asks the system for a free port; the "listening" event carries the one it chose.
  const std::uint16_t port = command.listen ? command.listen->port : 0;
  return runLoopbackService(
      log, stop, [&] { return std::make_unique<testing::FakeObservationService>(host, port); }, host);
}

// Emits the error event field by field instead of through log.error, which has no place for the
// extra "mode" field.
PeerExit unavailable(std::string_view mode, PeerEventLog& log) {
  log.emit("error", {{"reason", JSONValue("engine_unavailable")},
                     {"mode", JSONValue(mode)},
                     {"message", JSONValue("this build has no session engine to " + std::string(mode) +
                                           " with yet; only the gateway runs")}});
  return PeerExit::unavailable;
}

}  // namespace

// Tries the variant's alternatives in turn. A null engine is allowed and matters only to host and
// view.
PeerExit runPeerCommand(const PeerCommand& command, PeerEventLog& log, std::stop_token stop,
                        PeerSessionEngine* engine) {
  if (auto gateway = std::get_if<PeerGatewayCommand>(&command)) return runGateway(*gateway, log, stop);
  if (auto relay = std::get_if<PeerRelayCommand>(&command)) return runRelay(*relay, log, stop);
  if (auto observe = std::get_if<PeerObserveCommand>(&command)) return runObservation(*observe, log, stop);
  if (auto host = std::get_if<PeerHostCommand>(&command)) {
    return engine ? engine->host(*host, log, stop) : unavailable("host", log);
  }
  if (auto view = std::get_if<PeerViewCommand>(&command)) {
    return engine ? engine->view(*view, log, stop) : unavailable("view", log);
  }
  // Only PeerHelpCommand is left here. runPeer answers it before dispatching, so this serves
  // callers that pass a help command directly.
  return PeerExit::done;
}

PeerExit runPeer(std::span<const std::string_view> arguments, PeerEventLog& log, std::stop_token stop,
                 PeerSessionEngine* engine, const PeerEventLog::Sink& usage) {
  auto command = parsePeerCommandLine(arguments);
  if (!command) {
    // The reason goes to the event log and the usage text to its own sink, so the two outputs can
    // be kept apart.
    log.error("usage", command.error());
    usage(peerUsage());
    return PeerExit::usage;
  }
  if (std::holds_alternative<PeerHelpCommand>(*command)) {
    usage(peerUsage());
    return PeerExit::done;
  }
  return runPeerCommand(*command, log, stop, engine);
}

}  // namespace velmora::peer
