#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "Support/TestCertificates.hpp"

namespace velmora::testing {

// An in-process gateway on 127.0.0.1 (port 0, plain TCP or TLS) speaking the line protocol.
// It records every message it receives and answers only through handlers registered per event
// name, so a test can script replies, send anything (malformed lines included) or withhold an
// answer. With a registry it also behaves as a gateway: assigns access codes, answers pings and
// relays session messages between registered devices. A process can run one with its options.
class TestGateway {
 public:
  struct TLS {
    TestIdentity identity;
    // Offer only TLS 1.1 (at security level 0, which OpenSSL 3 needs for it).
    bool onlyTLS11 = false;
  };
  // The gateway's managed relay: every registration asking for it is confirmed with a fresh epoch
  // (unless `confirm` is off); relayed managed requests get the gateway's context; "begin" prepares
  // both sides, the host's "authorize" grants both a room on `nodeID`, "end" tells the other side.
  struct ManagedRelay {
    std::string nodeID = "relay-78";
    std::string nodeHost = "relay-78.velmora.invalid";
    std::int64_t ttlSeconds = 20;
    bool confirm = true;
    // The node's port the grants name (engines accept only the unified relay's).
    std::uint16_t nodePort = 43443;
  };
  // The gateway's own behaviour: registering devices, heartbeats, relaying between them, aliases
  // and wake requests. Each
  // piece can still be replaced per event with on().
  struct Registry {
    // Registrations get the code pinned for their device id here; other devices get a fresh one.
    bool protectedPort = false;
    // Report "publicip" (the peer's loopback address) before the code instead of after it.
    bool publicIPFirst = false;
    // Broker managed relay sessions ("managedRelay.*") for registrations that ask for it.
    std::optional<ManagedRelay> managed = std::nullopt;
  };
  // One brokered session, as granted.
  struct ManagedRoom {
    std::string binding;
    std::string room;
    std::uint32_t sessionID = 0;
    std::string hostCode;
    std::string viewerCode;
    std::string hostToken;
    std::string viewerToken;
    std::string bootID;
    bool granted = false;
  };
  struct Options {
    std::optional<TLS> tls{};
    std::optional<Registry> registry = std::nullopt;
    // Where to listen: an IP address and a port (0: any free one). Tests keep loopback and 0; a
    // gateway process may be given a fixed port. The constructor throws std::system_error when the
    // address cannot be bound.
    std::string listenAddress = "127.0.0.1";
    std::uint16_t listenPort = 0;
  };

  // One accepted connection. Calls may come from any thread.
  class Session {
   public:
    virtual ~Session() = default;
    virtual std::uint64_t id() const = 0;
    // One encoded line.
    virtual void send(const GatewayEvent& event) = 0;
    // Bytes exactly as given.
    virtual void sendRaw(std::string bytes) = 0;
    // Closes the connection; with reset, aborts it (RST).
    virtual void close(bool reset = false) = 0;
    virtual std::vector<GatewayEvent> received() const = 0;
    virtual bool isClosed() const = 0;
  };
  using Handler = std::function<void(Session&, const GatewayEvent&)>;

  static constexpr std::chrono::seconds defaultWait{10};

  TestGateway();
  explicit TestGateway(Options options);
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  std::uint16_t port() const;

  // Handlers run on the gateway's thread after the message was recorded; a later call for the same
  // name replaces the handler.
  void on(const std::string& eventName, Handler handler);

  // The index-th accepted session (0 = first), once it is there (and past the TLS handshake).
  std::shared_ptr<Session> waitForSession(std::size_t index = 0, std::chrono::milliseconds wait = defaultWait);
  std::size_t sessionCount() const;
  // Connections accepted whose TLS handshake failed.
  std::size_t failedHandshakes() const;
  // Lines that did not decode; the gateway closes such a session.
  std::size_t decodeFailures() const;

  // Every message received so far, across sessions, in arrival order.
  std::vector<GatewayEvent> received() const;
  // Waits until `count` messages have been received in all.
  bool waitForReceived(std::size_t count, std::chrono::milliseconds wait = defaultWait) const;
  bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds wait = defaultWait) const;

  // Registry, with Options::registry set. Codes are nine digits, the first not zero.
  // The code this device id gets (on the protected port) from now on.
  void pinCode(const std::string& deviceID, const std::string& code);
  // Answer every registration with "error" and this body instead of a code; none restores codes.
  void failRegistrations(std::optional<JSONValue> errorBody);
  std::optional<std::string> codeOf(const std::string& deviceID) const;
  // Every code given so far by device id, and a code to give back to a device id, as a gateway
  // that keeps its records across a restart does.
  std::map<std::string, std::string> givenCodes() const;
  void rememberCode(const std::string& deviceID, const std::string& code);
  // The live session registered under the code, once there is one.
  std::shared_ptr<Session> waitForDevice(const std::string& code, std::chrono::milliseconds wait = defaultWait);
  // Confirms a managed registration to the device: "managedRelay.registered" with the epoch.
  bool confirmManagedRegistration(const std::string& code, std::uint64_t epoch);
  // Aliases ("alias.resolve", "alias.set", "alias.delete") are kept per lower-cased name with the
  // owner's code and hashes: set by another device is "alias-in-use", a different password hash
  // "bad-password", delete by another device "not-owner". "wakeOnLan" counts every other online
  // device as a proxy candidate.
  // The code owning the alias, once set.
  std::optional<std::string> aliasOwner(const std::string& alias) const;
  std::optional<std::string> aliasOperatorKeyHash(const std::string& alias) const;
  // The managed relay epoch last given to this code.
  std::optional<std::uint64_t> managedEpoch(const std::string& code) const;
  // Sessions brokered so far, in the order they began.
  std::vector<ManagedRoom> managedRooms() const;
  // How many "ping" messages have been answered.
  std::size_t pongsSent() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::testing
