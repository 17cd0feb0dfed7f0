/*
 * Runs a gateway in the test process that records what clients send and, in registry mode, answers
 * registration, relay, alias, wake and managed relay events. An accepted socket becomes a session,
 * passes its handshake, and then reads bytes that are decoded into events. Each event is recorded
 * first and then goes either to the test's handler for that name or to the built-in registry.
 * Socket work runs on the gateway thread, while tests call in from others, so shared data sits
 * behind the state's lock and changes made through update wake the waiting calls.
 */
#include "Support/TestGateway.hpp"

#include <asio/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <tuple>

#include "KeloMacCore/Devices/GatewayAlias.hpp"
#include "KeloMacCore/Gateway/GatewayLineDecoder.hpp"
#include "KeloMacCore/Gateway/GatewayWire.hpp"
#include "Support/TestIoThread.hpp"

namespace velmora::testing {

using asio::ip::tcp;

namespace {

class SessionImpl;

}  // namespace

// Shared by the gateway object, its sessions and pending callbacks. Sessions and the accept
// callback refer back to it weakly, since it holds the sessions strongly and a strong reference
// back would form a cycle.
struct TestGateway::State : std::enable_shared_from_this<TestGateway::State> {
  TestIoThread thread;  // first: destroyed last
  tcp::acceptor acceptor{thread.io};
  std::optional<asio::ssl::context> tls;

  mutable std::mutex lock;
  mutable std::condition_variable changed;
  // Grows by one for each completed handshake and is never trimmed, so an index keeps naming the
  // same session even after that session closes.
  std::vector<std::shared_ptr<SessionImpl>> sessions;
  std::map<std::string, Handler, std::less<>> handlers;
  std::vector<GatewayEvent> received;
  std::size_t failedHandshakes = 0;
  std::size_t decodeFailures = 0;
  std::uint64_t nextSession = 0;

  // Registry.
  std::optional<Registry> registry;
  std::map<std::string, std::string, std::less<>> pinned;       // device id -> code
  std::map<std::string, std::string, std::less<>> codes;        // device id -> code given
  // Weak, and not cleared when a session closes, so a lookup must also check that the session is
  // still open.
  std::map<std::string, std::weak_ptr<SessionImpl>, std::less<>> online;  // code -> session
  std::map<std::uint64_t, std::string> codeBySession;
  // While set, every registration is answered with this body as an error and no code is given.
  std::optional<JSONValue> registrationError;
  std::size_t pongs = 0;
  // Aliases by lower-cased name: the owning code and the management hashes it was set with.
  struct AliasEntry {
    std::string alias;
    std::string code;
    std::string passwordHash;
    std::string operatorKeyHash;
  };
  std::map<std::string, AliasEntry, std::less<>> aliases;
  std::mt19937_64 random{std::random_device{}()};
  // Managed relay: the epoch of every code registered for it, and the brokered sessions.
  std::uint64_t lastEpoch = 0;
  // Keyed by access code. A code without an entry cannot take part in a managed session.
  std::map<std::string, std::uint64_t, std::less<>> managedEpochs;
  std::vector<ManagedRoom> rooms;

  void accept();
  void record(SessionImpl& session, GatewayEvent event);
  // The built-in answer of the registry; false when it has none for this event.
  bool serve(SessionImpl& session, const GatewayEvent& event);
  void registerDevice(SessionImpl& session, const GatewayEvent& event);
  void relay(SessionImpl& session, const GatewayEvent& event);
  void serveAlias(SessionImpl& session, const GatewayEvent& event);
  void wake(SessionImpl& session, const GatewayEvent& event);
  void serveManaged(SessionImpl& session, const GatewayEvent& event);
  std::string freshCode();  // under the lock
  std::string freshHex(std::size_t size);  // under the lock
  std::optional<std::string> senderOf(const SessionImpl& session);
  std::shared_ptr<SessionImpl> sessionFor(const std::string& code);

  template <typename F>
  void update(F change) {
    {
      // The lock is not recursive, so a change must not call anything that takes it again, such as
      // senderOf, sessionFor or another update.
      std::lock_guard guard(lock);
      change();
    }
    // Notified after the lock is released, so a woken waiter can take it at once.
    changed.notify_all();
  }
};

namespace {

// One client connection. The decoder, the write queue and closed_ belong to the gateway thread and
// need no lock; received_ and closedFlag_ are the copies that other threads read under lock_.
class SessionImpl final : public TestGateway::Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(std::uint64_t id, tcp::socket socket, asio::ssl::context* tls, std::weak_ptr<TestGateway::State> owner)
      : id_(id), socket_(std::move(socket)), owner_(std::move(owner)) {
    // The TLS stream refers to socket_ without owning it, so socket_ must be declared before
    // stream_ and outlive it.
    if (tls) stream_.emplace(socket_, *tls);
    std::error_code ignored;
    // Taken while the peer is connected, because a closed socket can no longer report it;
    // registration later sends this text as the public address.
    auto remote = socket_.remote_endpoint(ignored);
    if (!ignored) remoteAddress_ = remote.address().to_string();
  }

  std::uint64_t id() const override { return id_; }
  const std::string& remoteAddress() const { return remoteAddress_; }

  void send(const GatewayEvent& event) override {
    // An event that cannot be encoded is dropped without a sign to the caller.
    auto line = GatewayWire::encode(event);
    if (line) sendRaw(std::string(asText(*line)));
  }

  void sendRaw(std::string bytes) override {
    // Posting moves the work to the gateway thread, so any thread may send. The captured self
    // keeps the session alive until the bytes are queued, and bytes for a closed session are
    // discarded.
    asio::post(socket_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
      if (self->closed_) return;
      self->writes_.push_back(std::move(bytes));
      self->pump();
    });
  }

  void close(bool reset) override {
    asio::post(socket_.get_executor(), [self = shared_from_this(), reset] { self->shut(reset); });
  }

  std::vector<GatewayEvent> received() const override {
    std::lock_guard guard(lock_);
    return received_;
  }

  bool isClosed() const override {
    std::lock_guard guard(lock_);
    return closedFlag_;
  }

  // Gateway thread only from here on.
  template <typename Done>
  void handshake(Done done) {
    // Without TLS there is nothing to negotiate, so the callback runs at once with no error.
    if (!stream_) return done(std::error_code{});
    stream_->async_handshake(asio::ssl::stream_base::server,
                             [self = shared_from_this(), done](std::error_code error) { done(error); });
  }

  void read() {
    auto handler = [self = shared_from_this()](std::error_code error, std::size_t count) {
      // Bytes that arrive together with an error are still decoded, so the last events before a
      // disconnect are not lost.
      if (count > 0) {
        auto events = self->decoder_.append(ByteView(self->buffer_.data(), count));
        auto owner = self->owner_.lock();
        if (!events) {
          // Input that does not decode ends the connection, and the counter lets a test see why it
          // closed.
          if (owner) owner->update([&] { ++owner->decodeFailures; });
          return self->shut(false);
        }
        for (auto& event : *events) {
          {
            // The braces release lock_ before record runs, because record takes the state's lock
            // and may call a handler that reads this session.
            std::lock_guard guard(self->lock_);
            self->received_.push_back(event);
          }
          if (owner) owner->record(*self, std::move(event));
        }
      }
      if (error) return self->shut(false);
      // The next read starts after all events of this one are handled, so events are processed in
      // arrival order and buffer_ is never used by two reads.
      self->read();
    };
    if (stream_) {
      stream_->async_read_some(asio::buffer(buffer_), std::move(handler));
    } else {
      socket_.async_read_some(asio::buffer(buffer_), std::move(handler));
    }
  }

  void shut(bool reset) {
    // A failed read and a failed write can both end up here, so the second call must do nothing.
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    if (reset) {
      // A linger time of zero makes close send a TCP reset; the other branch ends the connection
      // in the ordinary way.
      socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
    }
    socket_.close(ignored);
    {
      std::lock_guard guard(lock_);
      closedFlag_ = true;
    }
    // Changes nothing in the state, but wakes waiters whose condition looks at isClosed. The flag
    // is set before this, so they see the new value.
    if (auto owner = owner_.lock()) owner->update([] {});
  }

 private:
  void pump() {
    // At most one write is in flight, because overlapping async_write calls on one stream could
    // mix their bytes. Each completion starts the next queued write.
    if (writing_ || writes_.empty() || closed_) return;
    writing_ = true;
    auto handler = [self = shared_from_this()](std::error_code error, std::size_t) {
      self->writing_ = false;
      // The text stays at the front until its write completes, since asio reads from it meanwhile;
      // appending to a deque does not move the elements already there.
      self->writes_.pop_front();
      if (error) return self->shut(false);
      self->pump();
    };
    if (stream_) {
      asio::async_write(*stream_, asio::buffer(writes_.front()), std::move(handler));
    } else {
      asio::async_write(socket_, asio::buffer(writes_.front()), std::move(handler));
    }
  }

  const std::uint64_t id_;
  std::string remoteAddress_;
  tcp::socket socket_;
  std::optional<asio::ssl::stream<tcp::socket&>> stream_;
  std::weak_ptr<TestGateway::State> owner_;
  GatewayLineDecoder decoder_{static_cast<std::int64_t>(GatewayWire::lineLimit)};
  std::array<std::uint8_t, 16384> buffer_{};
  std::deque<std::string> writes_;
  bool writing_ = false;
  bool closed_ = false;

  mutable std::mutex lock_;
  std::vector<GatewayEvent> received_;
  bool closedFlag_ = false;
};

}  // namespace

void TestGateway::State::accept() {
  // A weak reference lets a pending accept leave the state free to go; an accept cancelled by
  // closing the acceptor ends the loop.
  acceptor.async_accept([weak = weak_from_this()](std::error_code error, tcp::socket socket) {
    auto self = weak.lock();
    if (!self || error == asio::error::operation_aborted) return;
    if (!error) {
      std::uint64_t id;
      {
        std::lock_guard guard(self->lock);
        // Ids count accepted connections, while the sessions list counts completed handshakes. If
        // the first client fails TLS, it has used id 0, and the next one has id 1 but index 0.
        id = self->nextSession++;
      }
      auto session = std::make_shared<SessionImpl>(id, std::move(socket), self->tls ? &*self->tls : nullptr, weak);
      session->handshake([weak, session](std::error_code failed) {
        auto owner = weak.lock();
        if (!owner) return;
        if (failed) {
          owner->update([&] { ++owner->failedHandshakes; });
          return session->shut(false);
        }
        // Listed before the first read, so a session is already visible to tests when its first
        // event is recorded.
        owner->update([&] { owner->sessions.push_back(session); });
        session->read();
      });
    }
    // Listening resumes without waiting for the handshake just begun, so a client that stalls
    // there does not hold up the next. Other accept errors also continue, as long as the acceptor
    // is open.
    if (self->acceptor.is_open()) self->accept();
  });
}

void TestGateway::State::record(SessionImpl& session, GatewayEvent event) {
  Handler handler;
  // The handler is copied under the lock and called after it is released, so it may use the
  // gateway's accessors. Since the event is recorded first, a waiting test can wake before the
  // answer has been made.
  update([&] {
    received.push_back(event);
    if (auto found = handlers.find(event.event); found != handlers.end()) handler = found->second;
  });
  if (handler) {
    // A handler replaces the built-in answer for its event name, even in registry mode.
    handler(session, event);
  } else {
    serve(session, event);
  }
}

namespace {
std::optional<std::string> codeField(const JSONValue& data, std::string_view key);
}  // namespace

// Runs on the gateway thread. Without a registry the gateway just records, and whatever replies a
// test needs must come from its own handlers.
bool TestGateway::State::serve(SessionImpl& session, const GatewayEvent& event) {
  {
    std::lock_guard guard(lock);
    if (!registry) return false;
  }
  if (event.event == "uniqueId") {
    registerDevice(session, event);
  } else if (event.event == "ping") {
    update([&] { ++pongs; });
    session.send({"pong", JSONValue::Object{}});
  } else if (event.event == "relay") {
    relay(session, event);
  } else if (event.event == "alias.resolve" || event.event == "alias.set" || event.event == "alias.delete") {
    serveAlias(session, event);
  } else if (event.event == "wakeOnLan") {
    wake(session, event);
  } else if (event.event.starts_with("managedRelay.")) {
    serveManaged(session, event);
  } else {
    return false;
  }
  return true;
}

std::string TestGateway::State::freshHex(std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::uniform_int_distribution<int> pick(0, 15);
  std::string text;
  // Each digit carries 4 random bits, so the 32 digits of a binding make 128 bits and the 64 of a
  // token 256.
  for (std::size_t i = 0; i < size; ++i) text += digits[pick(random)];
  return text;
}

std::optional<std::string> TestGateway::State::senderOf(const SessionImpl& session) {
  std::lock_guard guard(lock);
  if (auto found = codeBySession.find(session.id()); found != codeBySession.end()) return found->second;
  return std::nullopt;
}

// Brokers a relay room in steps. "begin" from the viewer creates the room and sends both sides a
// prepare message; "authorize" from the host sends each side its grant; "end" from either side
// removes the room and tells the other.
void TestGateway::State::serveManaged(SessionImpl& session, const GatewayEvent& event) {
  std::optional<ManagedRelay> managed;
  {
    std::lock_guard guard(lock);
    managed = registry->managed;
  }
  auto sender = senderOf(session);
  // A session without a registered code, or a gateway without managed relay, gets no reply at all.
  if (!managed || !sender) return;
  const JSONValue::Object refused{{"error", "managed_control_rejected"}};
  // Reads managedEpochs, so it may be called only under the lock; both uses sit inside update.
  auto epochs = [&](const ManagedRoom& room) {
    return JSONValue::Object{{"host", static_cast<std::int64_t>(managedEpochs[room.hostCode])},
                             {"viewer", static_cast<std::int64_t>(managedEpochs[room.viewerCode])}};
  };
  if (event.event == "managedRelay.begin") {
    auto host = codeField(event.data, "hostCode");
    auto sid = event.data.findInteger("sessionId");
    ManagedRoom room;
    JSONValue::Object prepare;
    update([&] {
      // Both sides need a confirmed epoch. Returning early leaves the binding empty, and that is
      // how the code after the lock recognizes the refusal.
      if (!host || !sid || !managedEpochs.contains(*host) || !managedEpochs.contains(*sender)) return;
      room.binding = freshHex(32);
      room.room = "kelo-" + room.binding;
      room.sessionID = static_cast<std::uint32_t>(*sid);
      room.hostCode = *host;
      room.viewerCode = *sender;
      room.bootID = freshHex(32);
      room.hostToken = freshHex(64);
      room.viewerToken = freshHex(64);
      rooms.push_back(room);
      prepare = {{"protocol", "kelo-json-tls-v1"},
                 {"binding", room.binding},
                 {"sessionId", *sid},
                 {"hostCode", std::stoll(*host)},
                 {"viewerCode", std::stoll(*sender)},
                 {"epochs", epochs(room)}};
    });
    if (room.binding.empty()) return session.send({"managedRelay.error", JSONValue::Object{{"error", "managed_session_not_ready"}}});
    // The target is looked up after update has finished, because sessionFor takes the same lock.
    if (auto target = sessionFor(room.hostCode)) target->send({"managedRelay.prepare", prepare});
    session.send({"managedRelay.prepare", prepare});
    return;
  }
  const std::string* binding = event.data.findString("binding");
  std::optional<ManagedRoom> room;
  JSONValue::Object grantFields;
  update([&] {
    for (auto& held : rooms) {
      // A room matches only when the sender is its host or viewer, so an outsider naming a valid
      // binding gets the same refusal as for an unknown one.
      if (binding && held.binding == *binding && (held.hostCode == *sender || held.viewerCode == *sender)) {
        // Just the host's request marks the room as granted; the viewer's finds the room but is
        // refused below.
        if (event.event == "managedRelay.authorize" && held.hostCode == *sender) held.granted = true;
        room = held;
        grantFields = {{"protocol", "kelo-json-tls-v1"},
                       {"sessionId", static_cast<std::int64_t>(held.sessionID)},
                       {"hostCode", std::stoll(held.hostCode)},
                       {"viewerCode", std::stoll(held.viewerCode)},
                       {"epochs", epochs(held)},
                       {"roomId", held.room},
                       {"port", static_cast<std::int64_t>(managed->nodePort)},
                       {"channel", 0},
                       {"ttlSeconds", managed->ttlSeconds},
                       {"bootId", held.bootID},
                       {"nodeId", managed->nodeID},
                       {"host", managed->nodeHost}};
      }
    }
  });
  if (!room) return session.send({"managedRelay.error", refused});
  if (event.event == "managedRelay.authorize") {
    if (room->hostCode != *sender) return session.send({"managedRelay.error", refused});
    for (const auto& [code, role, token] : {std::tuple{room->hostCode, "host", room->hostToken},
                                            std::tuple{room->viewerCode, "viewer", room->viewerToken}}) {
      // Both sides get the same fields apart from the role and the token, so each receives its own
      // token and not the other's.
      auto fields = grantFields;
      fields["role"] = role;
      fields["token"] = token;
      if (auto target = sessionFor(code)) target->send({"managedRelay.grant", fields});
    }
  } else if (event.event == "managedRelay.end") {
    // Refers to the local copy of the room, so it stays valid after the stored room is erased.
    const std::string& other = room->hostCode == *sender ? room->viewerCode : room->hostCode;
    update([&] { std::erase_if(rooms, [&](const ManagedRoom& held) { return held.binding == room->binding; }); });
    if (auto target = sessionFor(other)) {
      target->send({"managedRelay.ended", JSONValue::Object{{"binding", room->binding},
                                                           {"sessionId", static_cast<std::int64_t>(room->sessionID)}}});
    }
  }
}

std::string TestGateway::State::freshCode() {
  // Nine digits with no leading zero, so a code survives the trip through an integer; "012345678"
  // would come back as "12345678".
  std::uniform_int_distribution<std::uint32_t> digits(100'000'000, 999'999'999);
  for (;;) {
    std::string code = std::to_string(digits(random));
    bool taken = false;
    // Both lists are checked, so a new code matches neither one already given nor one held by a
    // pin, even for a device that is offline.
    for (const auto& [device, given] : codes) taken = taken || given == code;
    for (const auto& [device, given] : pinned) taken = taken || given == code;
    if (!taken) return code;
  }
}

// Picks the device's code under the lock, sends it, and marks the session online afterwards. A
// repeated registration of the same device id gets the same code unless a pin or rememberCode
// changed it.
void TestGateway::State::registerDevice(SessionImpl& session, const GatewayEvent& event) {
  const std::string* deviceID = event.data.findString("deviceId");
  std::optional<JSONValue> refusal;
  std::string code;
  bool publicIPFirst = false;
  update([&] {
    refusal = registrationError;
    publicIPFirst = registry->publicIPFirst;
    if (refusal || deviceID == nullptr || deviceID->empty()) return;
    auto pin = pinned.find(*deviceID);
    // A pin counts only with a protected port and then overrides an earlier code; without one the
    // device keeps its earlier code or gets a fresh one.
    if (registry->protectedPort && pin != pinned.end()) {
      code = pin->second;
    } else if (auto known = codes.find(*deviceID); known != codes.end()) {
      code = known->second;
    } else {
      code = freshCode();
    }
    codes[*deviceID] = code;
  });
  if (refusal) return session.send({"error", *refusal});
  // The code stays empty only when the device id was missing or empty.
  if (code.empty()) return session.send({"error", "invalid registration"});
  GatewayEvent address{"publicip", session.remoteAddress()};
  // The address goes out before or after the code as the registry's options say, so clients can be
  // tested with both orders.
  if (publicIPFirst) session.send(address);
  session.send({"uniqueId", code});
  if (!publicIPFirst) session.send(address);
  // Online only once its code is on the way: whatever a test sends the device comes after it.
  update([&] {
    // A session that registers again drops its former code first, so that code does not go on
    // leading here under an old name.
    if (auto previous = codeBySession.find(session.id()); previous != codeBySession.end()) {
      online.erase(previous->second);
    }
    // A device that reconnects on a new session replaces the entry of its old one.
    online[code] = std::static_pointer_cast<SessionImpl>(session.shared_from_this());
    codeBySession[session.id()] = code;
  });
  std::optional<std::uint64_t> epoch;
  update([&] {
    // Confirmation needs managed relay, its confirm setting and a client that named the protocol;
    // otherwise a test can confirm through confirmManagedRegistration.
    if (!registry->managed || !registry->managed->confirm || !event.data.find("managedRelayProtocol")) return;
    // The first epoch is 1 and each confirmed registration gets a higher one, so registering again
    // replaces the code's former epoch.
    epoch = ++lastEpoch;
    managedEpochs[code] = *epoch;
  });
  if (epoch) {
    session.send({"managedRelay.registered",
                  JSONValue::Object{{"protocol", "kelo-json-tls-v1"},
                                    {"accessCode", std::stoll(code)},
                                    {"connectionEpoch", static_cast<std::int64_t>(*epoch)}}});
  }
}

std::shared_ptr<SessionImpl> TestGateway::State::sessionFor(const std::string& code) {
  std::lock_guard guard(lock);
  auto found = online.find(code);
  if (found == online.end()) return nullptr;
  auto session = found->second.lock();
  // Takes the session's lock while holding the state's. Code must not take them in the opposite
  // order, which is why shut releases lock_ before it calls update.
  if (session && session->isClosed()) return nullptr;
  return session;
}

namespace {

// A code field as the engine writes it: an integer, or decimal text.
std::optional<std::string> codeField(const JSONValue& data, std::string_view key) {
  // The integer 123456789 and the text "123456789" both become the same string, which can then be
  // compared with registered codes.
  if (auto number = data.findInteger(key)) return std::to_string(*number);
  if (const std::string* text = data.findString(key)) return *text;
  return std::nullopt;
}

}  // namespace

// Passes a message on to the device named by destUniqueId, or answers the sender with an error.
// Senders must be registered, and a source field is optional but has to match the sender when
// present.
void TestGateway::State::relay(SessionImpl& session, const GatewayEvent& event) {
  std::optional<std::string> sender;
  {
    std::lock_guard guard(lock);
    if (auto found = codeBySession.find(session.id()); found != codeBySession.end()) sender = found->second;
  }
  if (!sender) return session.send({"error", "not registered"});
  auto destination = codeField(event.data, "destUniqueId");
  // A device speaks only for itself.
  auto source = codeField(event.data, "srcUniqueId");
  if (source && *source != *sender) return session.send({"error", "srcUniqueId does not match the sender"});
  auto target = destination ? sessionFor(*destination) : nullptr;
  if (!target) return session.send({"error", "device " + destination.value_or("") + " not registered"});
  const std::string* kind = event.data.findString("kind");
  // Only a session.init that names the managed protocol gets the extra context; all other messages
  // go on unchanged.
  if (event.data.find("managedRelayProtocol") && kind && *kind == "session.init") {
    // The gateway names both registrations' epochs in what it relays.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> epochs;
    {
      std::lock_guard guard(lock);
      // The request travels from viewer to host, so the destination is the host and the sender the
      // viewer.
      auto host = managedEpochs.find(*destination);
      auto viewer = managedEpochs.find(*sender);
      if (host != managedEpochs.end() && viewer != managedEpochs.end()) epochs = {host->second, viewer->second};
    }
    if (!epochs) {
      return session.send({"managedRelay.error", JSONValue::Object{{"error", "managed_session_not_ready"}}});
    }
    // The context is added to a copy, because the event passed in is const.
    GatewayEvent relayed = event;
    (*relayed.data.asObject())["managedRelayContext"] = JSONValue::Object{
        {"protocol", "kelo-json-tls-v1"},
        {"sessionId", event.data.findInteger("sessionId").value_or(0)},
        {"hostCode", std::stoll(*destination)},
        {"viewerCode", std::stoll(*sender)},
        {"epochs", JSONValue::Object{{"host", static_cast<std::int64_t>(epochs->first)},
                                     {"viewer", static_cast<std::int64_t>(epochs->second)}}}};
    return target->send(relayed);
  }
  target->send(event);
}

// Answers the three alias events. Resolving is open to any session, while setting and deleting
// need a registered sender and both hashes. Replies carry the request's event name and its
// requestId, if it had one.
void TestGateway::State::serveAlias(SessionImpl& session, const GatewayEvent& event) {
  const std::string* alias = event.data.findString("alias");
  JSONValue::Object reply{{"alias", alias ? *alias : std::string()}};
  if (const std::string* id = event.data.findString("requestId")) reply["requestId"] = *id;
  auto refuse = [&](std::string_view reason) {
    reply["ok"] = false;
    reply["reason"] = reason;
    session.send({event.event, reply});
  };
  if (!alias) return refuse("bad-request");
  // Names are stored under their lower-cased form, so "Desk" and "desk" share one entry, which
  // keeps the spelling it was last set with.
  const std::string key = GatewayAliasRules::lowercased(*alias);

  if (event.event == "alias.resolve") {
    std::optional<std::string> code;
    {
      std::lock_guard guard(lock);
      if (auto found = aliases.find(key); found != aliases.end()) code = found->second.code;
    }
    if (!code) return refuse("alias-not-found");
    reply["ok"] = true;
    // The code is returned for an offline owner too; this field tells the two cases apart.
    reply["online"] = sessionFor(*code) != nullptr;
    reply["accessCode"] = std::stoll(*code);
    reply["accessCodeText"] = *code;
    return session.send({event.event, reply});
  }

  const std::string* passwordHash = event.data.findString("passwordHash");
  const std::string* operatorKeyHash = event.data.findString("operatorKeyHash");
  std::optional<std::string> owner;
  std::string_view refusal;
  update([&] {
    if (auto known = codeBySession.find(session.id()); known != codeBySession.end()) owner = known->second;
    // Each refusal sets the reason and leaves the lambda before anything is changed, so the first
    // failed check decides the answer.
    if (!owner) return void(refusal = "not-registered");
    if (!passwordHash || !operatorKeyHash) return void(refusal = "bad-request");
    auto found = aliases.find(key);
    if (event.event == "alias.set") {
      if (found != aliases.end() && found->second.code != *owner) return void(refusal = "alias-in-use");
      // The owner may set the alias again only with the same password hash. Such a call can change
      // the spelling and the operator key hash, but not the password hash.
      if (found != aliases.end() && found->second.passwordHash != *passwordHash) return void(refusal = "bad-password");
      aliases[key] = AliasEntry{*alias, *owner, *passwordHash, *operatorKeyHash};
    } else {
      if (found == aliases.end()) return void(refusal = "alias-not-found");
      if (found->second.code != *owner) return void(refusal = "not-owner");
      if (found->second.passwordHash != *passwordHash) return void(refusal = "bad-password");
      aliases.erase(found);
    }
  });
  if (!refusal.empty()) return refuse(refusal);
  reply["ok"] = true;
  reply["accessCode"] = std::stoll(*owner);
  session.send({event.event, reply});
}

void TestGateway::State::wake(SessionImpl& session, const GatewayEvent& event) {
  JSONValue::Object reply;
  if (const std::string* id = event.data.findString("requestId")) reply["requestId"] = *id;
  auto target = codeField(event.data, "targetUniqueId");
  if (target) reply["targetUniqueId"] = *target;
  // Every other online device stands in for a proxy on the target's LAN.
  std::optional<std::string> sender;
  std::int64_t proxies = 0;
  {
    std::lock_guard guard(lock);
    if (auto known = codeBySession.find(session.id()); known != codeBySession.end()) sender = known->second;
    for (const auto& [code, weak] : online) {
      auto device = weak.lock();
      // With the sender, the target and one more device online the count is 1. A missing sender or
      // target compares unequal to every code and excludes none, but the count is then left out of
      // the reply.
      if (device && !device->isClosed() && code != sender && code != target) ++proxies;
    }
  }
  reply["ok"] = sender.has_value() && target.has_value();
  if (sender && target) reply["proxyCandidates"] = proxies;
  session.send({event.event, reply});
}

std::optional<std::string> TestGateway::aliasOwner(const std::string& alias) const {
  std::lock_guard guard(state_->lock);
  auto found = state_->aliases.find(GatewayAliasRules::lowercased(alias));
  if (found == state_->aliases.end()) return std::nullopt;
  return found->second.code;
}

std::optional<std::string> TestGateway::aliasOperatorKeyHash(const std::string& alias) const {
  std::lock_guard guard(state_->lock);
  auto found = state_->aliases.find(GatewayAliasRules::lowercased(alias));
  if (found == state_->aliases.end()) return std::nullopt;
  return found->second.operatorKeyHash;
}

TestGateway::TestGateway() : TestGateway(Options{}) {}

// Sets up the registry, TLS and the acceptor first and starts accepting last, on the gateway
// thread, so no client meets a half-configured gateway.
TestGateway::TestGateway(Options options) : state_(std::make_shared<State>()) {
  state_->registry = options.registry;
  if (options.tls) {
    auto& context = state_->tls.emplace(asio::ssl::context::tls_server);
    context.use_certificate_chain(asio::buffer(options.tls->identity.chainPEM));
    context.use_private_key(asio::buffer(options.tls->identity.privateKeyPEM), asio::ssl::context::pem);
    if (options.tls->onlyTLS11) {
      SSL_CTX* raw = context.native_handle();
      // OpenSSL 3 refuses TLS 1.1 at its higher security levels, so the level drops to 0 before
      // the minimum and maximum pin that version.
      SSL_CTX_set_security_level(raw, 0);
      SSL_CTX_set_min_proto_version(raw, TLS1_1_VERSION);
      SSL_CTX_set_max_proto_version(raw, TLS1_1_VERSION);
    }
  }
  if (options.listenAddress == "127.0.0.1" && options.listenPort == 0) {
    // Port 0 lets the system choose a free port, which a test then reads through port().
    listenOnLoopback(state_->acceptor);
  } else {
    const asio::ip::tcp::endpoint local(asio::ip::make_address(options.listenAddress), options.listenPort);
    state_->acceptor.open(local.protocol());
    // A gateway restarted on its fixed port must not wait for the old connections' TIME_WAIT.
    state_->acceptor.set_option(asio::socket_base::reuse_address(true));
    state_->acceptor.bind(local);
    state_->acceptor.listen();
  }
  state_->thread.sync([state = state_] { state->accept(); });
}

TestGateway::~TestGateway() {
  // Sessions are shut on the gateway thread because closed_ and the sockets belong to it. The
  // acceptor closes first, so its loop does not start another accept, and the thread stops last.
  state_->thread.sync([state = state_] {
    std::error_code ignored;
    state->acceptor.close(ignored);
    for (auto& session : state->sessions) session->shut(false);
  });
  state_->thread.stop();
}

std::uint16_t TestGateway::port() const { return state_->acceptor.local_endpoint().port(); }

void TestGateway::on(const std::string& eventName, Handler handler) {
  std::lock_guard guard(state_->lock);
  // A second handler for the same name replaces the first; events recorded earlier are not
  // replayed.
  state_->handlers[eventName] = std::move(handler);
}

std::shared_ptr<TestGateway::Session> TestGateway::waitForSession(std::size_t index, std::chrono::milliseconds wait) {
  std::unique_lock guard(state_->lock);
  // Indexes start at 0, so index 1 waits for the second completed handshake; null means the wait
  // ran out.
  if (!state_->changed.wait_for(guard, wait, [&] { return state_->sessions.size() > index; })) return nullptr;
  return state_->sessions[index];
}

std::size_t TestGateway::sessionCount() const {
  std::lock_guard guard(state_->lock);
  // Includes sessions that have since closed.
  return state_->sessions.size();
}

std::size_t TestGateway::failedHandshakes() const {
  std::lock_guard guard(state_->lock);
  return state_->failedHandshakes;
}

std::size_t TestGateway::decodeFailures() const {
  std::lock_guard guard(state_->lock);
  return state_->decodeFailures;
}

std::vector<GatewayEvent> TestGateway::received() const {
  std::lock_guard guard(state_->lock);
  return state_->received;
}

bool TestGateway::waitForReceived(std::size_t count, std::chrono::milliseconds wait) const {
  std::unique_lock guard(state_->lock);
  // Counts from the gateway's start and not from this call, so a test waiting for one more event
  // has to add what was already received.
  return state_->changed.wait_for(guard, wait, [&] { return state_->received.size() >= count; });
}

bool TestGateway::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds wait) const {
  // Conditions may read the gateway through its accessors, so they run without the lock; a
  // change notification or a short poll re-checks them.
  auto deadline = std::chrono::steady_clock::now() + wait;
  // The condition is checked before the deadline, so with a wait of zero it still gets one chance.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock guard(state_->lock);
    // A change between the check and this wait would go unnoticed, so the 20 ms limit bounds the
    // delay. It also covers conditions that do not depend on the gateway's state.
    state_->changed.wait_for(guard, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace velmora::testing

namespace velmora::testing {

void TestGateway::pinCode(const std::string& deviceID, const std::string& code) {
  // Codes should be decimal text, because alias and managed relay replies convert them with
  // std::stoll, which throws on anything else. The pin takes effect at the device's next
  // registration with a protected port.
  state_->update([&] { state_->pinned[deviceID] = code; });
}

void TestGateway::failRegistrations(std::optional<JSONValue> errorBody) {
  // Passing nullopt lets registrations succeed again; devices already online are not affected
  // either way.
  state_->update([&] { state_->registrationError = std::move(errorBody); });
}

std::optional<std::string> TestGateway::codeOf(const std::string& deviceID) const {
  std::lock_guard guard(state_->lock);
  // The code is kept after the device disconnects, so finding one does not mean that the device is
  // online.
  auto found = state_->codes.find(deviceID);
  if (found == state_->codes.end()) return std::nullopt;
  return found->second;
}

std::map<std::string, std::string> TestGateway::givenCodes() const {
  std::lock_guard guard(state_->lock);
  return {state_->codes.begin(), state_->codes.end()};
}

void TestGateway::rememberCode(const std::string& deviceID, const std::string& code) {
  // Makes the device's next registration look like a return: it gets this code instead of a fresh
  // one, unless a pin takes precedence.
  state_->update([&] { state_->codes[deviceID] = code; });
}

std::shared_ptr<TestGateway::Session> TestGateway::waitForDevice(const std::string& code,
                                                                  std::chrono::milliseconds wait) {
  std::shared_ptr<Session> found;
  // The condition stores the session it finds, so a timeout leaves the result null.
  waitUntil([&] { return (found = state_->sessionFor(code)) != nullptr; }, wait);
  return found;
}

bool TestGateway::confirmManagedRegistration(const std::string& code, std::uint64_t epoch) {
  auto session = state_->sessionFor(code);
  if (!session) return false;
  // Stores the epoch before the message goes out, so a client that starts a managed session on
  // receiving it is already accepted. The given number does not advance the counter used for
  // automatic confirmations.
  state_->update([&] { state_->managedEpochs[code] = epoch; });
  auto number = std::stoll(code);
  session->send({"managedRelay.registered",
                 JSONValue::Object{{"protocol", "kelo-json-tls-v1"},
                                   {"accessCode", number},
                                   {"connectionEpoch", static_cast<std::int64_t>(epoch)}}});
  return true;
}

std::optional<std::uint64_t> TestGateway::managedEpoch(const std::string& code) const {
  std::lock_guard guard(state_->lock);
  auto found = state_->managedEpochs.find(code);
  if (found == state_->managedEpochs.end()) return std::nullopt;
  return found->second;
}

std::vector<TestGateway::ManagedRoom> TestGateway::managedRooms() const {
  std::lock_guard guard(state_->lock);
  return state_->rooms;
}

std::size_t TestGateway::pongsSent() const {
  std::lock_guard guard(state_->lock);
  // Counts the built-in replies; pings taken over by a test's handler are not included.
  return state_->pongs;
}

}  // namespace velmora::testing
