/*
 * Runs a relay that takes plain or TLS connections, reads a registration line from each, pairs the
 * two sides of a room and carries bytes between them. Incoming bytes go from read() into a link's
 * inbox, process() handles them by the link's phase, and send() and pump() write them out through
 * the peer's outbox. With a host or viewer port set, the relay dials that port itself and uses the
 * connection as the missing side. Links and rooms belong to the relay's thread; joins and the two
 * counters are shared with the test under mutex and change through update().
 */
#include "Support/FakeRelay.hpp"

#include <asio/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "KeloMacCore/Platform/JSONValue.hpp"
#include "Support/TestIoThread.hpp"

namespace velmora::testing {

using asio::ip::tcp;

namespace {

constexpr std::string_view quellanPrefix = "Q2023N|";
constexpr std::string_view quellanSuffix = "|0|0|F|C";
// Must stay as long as quellanSuffix: registration() uses that one's length to cut off both kinds
// of line.
constexpr std::string_view quellanHostSuffix = "|0|0|F|S";
constexpr std::string_view viewerConfirmation = "QVMUX1|viewer";
// Checked while the line is still incomplete: 1024 bytes without an end are kept waiting, 1025 are
// refused.
constexpr std::size_t joinLineLimit = 1024;
constexpr std::size_t confirmationLimit = 64;

// One connection: a client of the relay or the stand-in host's connection to its port. Every
// field lives on the relay's thread.
struct Link {
  // registration: waiting for the join; confirmation: a viewer of the stand-in waiting to confirm;
  // holding: keeping received bytes until paired; bridged: carrying bytes to the peer.
  enum class Phase { registration, confirmation, holding, bridged };

  Link(asio::io_context& io, asio::ssl::context* tls) : socket(io) {
    // The stream wraps socket by reference, so socket is declared before it and destroyed after
    // it. Accepting and closing use socket directly, with or without TLS.
    if (tls) stream.emplace(socket, *tls);
  }

  template <typename Buffers, typename Handler>
  void readSome(const Buffers& buffers, Handler handler) {
    if (stream) return stream->async_read_some(buffers, std::move(handler));
    socket.async_read_some(buffers, std::move(handler));
  }
  template <typename Buffers, typename Handler>
  void write(const Buffers& buffers, Handler handler) {
    if (stream) return asio::async_write(*stream, buffers, std::move(handler));
    asio::async_write(socket, buffers, std::move(handler));
  }

  tcp::socket socket;
  std::optional<asio::ssl::stream<tcp::socket&>> stream;
  Phase phase = Phase::registration;
  Bytes inbox;
  // The front element is the one being written. Appending to a deque doesn't move its elements, so
  // send() may queue more during a write.
  std::deque<Bytes> outbox;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65'536);
  bool ready = false;  // connected (accepted, or the stand-in's dial completed)
  bool writing = false;
  bool closed = false;
  // Weak, since two paired links point at each other and would otherwise keep each other alive;
  // State::links owns them.
  std::weak_ptr<Link> peer;
  std::string serverName;
  // An index rather than a pointer, because joins may reallocate as it grows.
  std::optional<std::size_t> joinIndex;
};

std::string text(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string joinedReply(bool ok, const std::string& room, const std::string& role) {
  // Room and role are inserted unescaped. joinedReply(true, "r1", "host") gives
  // {"type":"joined","ok":true,"roomId":"r1","role":"host","channel":0} and a line feed.
  return std::string(R"({"type":"joined","ok":)") + (ok ? "true" : "false") + R"(,"roomId":")" + room +
         R"(","role":")" + role + R"(","channel":0})" + "\n";
}

}  // namespace

struct FakeRelay::State {
  TestIoThread thread;  // first: destroyed last
  tcp::acceptor acceptor{thread.io};
  std::optional<asio::ssl::context> tls;
  Options options;

  // Links stay here after they close, so a weak pointer that still locks doesn't mean an open
  // connection; closed has to be checked too.
  std::vector<std::shared_ptr<Link>> links;
  struct Room {
    std::weak_ptr<Link> host, viewer;
  };
  std::map<std::string, Room> rooms;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Join> joins;
  std::size_t refusals = 0;
  std::size_t closed = 0;

  // Changes the shared records under mutex, then wakes the waits. The mutex isn't recursive, so
  // the change must not call update(), close() or refuse().
  template <typename Change>
  void update(Change change) {
    {
      std::lock_guard guard(mutex);
      change();
    }
    changed.notify_all();
  }

  void accept() {
    auto link = std::make_shared<Link>(thread.io, tls ? &*tls : nullptr);
    acceptor.async_accept(link->socket, [this, link](std::error_code error) {
      if (error) return;
      links.push_back(link);
      link->ready = true;
      if (link->stream) {
        link->stream->async_handshake(asio::ssl::stream_base::server, [this, link](std::error_code failed) {
          if (failed) return close(link);
          // Known once the handshake is done, and null when the client named no server.
          const char* name = SSL_get_servername(link->stream->native_handle(), TLSEXT_NAMETYPE_host_name);
          link->serverName = name ? name : "";
          read(link);
        });
      } else {
        read(link);
      }
      // Accepts the next client without waiting for this one's handshake.
      accept();
    });
  }

  void read(const std::shared_ptr<Link>& link) {
    if (link->closed) return;
    link->readSome(asio::buffer(link->buffer), [this, link](std::error_code error, std::size_t count) {
      // Bytes that come with an error are handled before the link closes. process() may close the
      // link itself, which the next read() checks.
      if (count > 0) {
        link->inbox.insert(link->inbox.end(), link->buffer.begin(), link->buffer.begin() + count);
        process(link);
      }
      if (error) return close(link);
      read(link);
    });
  }

  void close(const std::shared_ptr<Link>& link) {
    if (link->closed) return;
    // Set before the peer is closed: the peer's close() comes back to this link and has to stop
    // here. It also makes each link count once.
    link->closed = true;
    update([&] { ++closed; });
    std::error_code ignored;
    link->socket.shutdown(tcp::socket::shutdown_both, ignored);
    link->socket.close(ignored);
    if (auto peer = link->peer.lock()) close(peer);
  }

  void refuse(const std::shared_ptr<Link>& link) {
    update([&] { ++refusals; });
    close(link);
  }

  void send(const std::shared_ptr<Link>& link, Bytes data) {
    if (data.empty()) return;
    link->outbox.push_back(std::move(data));
    pump(link);
  }

  void pump(const std::shared_ptr<Link>& link) {
    // One write at a time: overlapping async_write calls on a socket could mix their bytes. The
    // handler calls pump() again for the next block.
    if (link->writing || !link->ready || link->closed || link->outbox.empty()) return;
    link->writing = true;
    link->write(asio::buffer(link->outbox.front()), [this, link](std::error_code error, std::size_t) {
      link->writing = false;
      link->outbox.pop_front();
      if (error) return close(link);
      pump(link);
    });
  }

  void process(const std::shared_ptr<Link>& link) {
    // Loops because one read can bring the registration, the confirmation and payload together;
    // each finished step changes the phase and leaves the rest in inbox.
    while (!link->closed) {
      switch (link->phase) {
        case Link::Phase::registration:
          if (!registration(link)) return;
          break;
        case Link::Phase::confirmation:
          if (!confirmation(link)) return;
          break;
        case Link::Phase::holding:
          return;
        case Link::Phase::bridged:
          // Without a peer the bytes stay in inbox, and pair() calls process() again to forward
          // them.
          if (auto peer = link->peer.lock(); peer && !link->inbox.empty()) send(peer, std::exchange(link->inbox, {}));
          return;
      }
    }
  }

  // False while the registration is incomplete.
  bool registration(const std::shared_ptr<Link>& link) {
    auto& inbox = link->inbox;
    // The plain relay also takes the quellan lines, which the line relay's hosts register with.
    const bool quellanLine =
        options.protocol == Protocol::quellan || (options.protocol == Protocol::keloAll && !inbox.empty() && inbox[0] == 'Q');
    if (quellanLine) {
      // A viewer's line ends in "C", a host's in "S".
      const std::string received = text(inbox);
      auto end = received.find(quellanSuffix);
      std::string role = "viewer";
      if (end == std::string::npos) {
        end = received.find(quellanHostSuffix);
        role = "host";
      }
      if (end == std::string::npos) {
        if (received.size() > joinLineLimit) refuse(link);
        return false;
      }
      // For "Q2023N|room|0|0|F|C" the suffix starts at 11, so the line is 19 bytes long and the
      // room is the 4 characters from index 7.
      const std::size_t size = end + quellanSuffix.size();
      if (!received.starts_with(quellanPrefix)) {
        refuse(link);
        return false;
      }
      Bytes line(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(size));
      inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(size));
      join(link, std::move(line), received.substr(quellanPrefix.size(), end - quellanPrefix.size()), role);
      return true;
    }
    const auto feed = std::find(inbox.begin(), inbox.end(), std::uint8_t('\n'));
    if (feed == inbox.end()) {
      if (inbox.size() > joinLineLimit) refuse(link);
      return false;
    }
    Bytes line(inbox.begin(), feed + 1);
    inbox.erase(inbox.begin(), feed + 1);
    auto request = JSONValue::parse(text(ByteView(line).first(line.size() - 1)));
    const std::string* type = request ? request->findString("type") : nullptr;
    const std::string* room = request ? request->findString("roomId") : nullptr;
    const std::string* role = request ? request->findString("role") : nullptr;
    const std::string* token = request ? request->findString("token") : nullptr;
    // Text that doesn't parse leaves these pointers null and is refused here as well.
    if (!type || *type != "join" || !room || !role || (*role != "viewer" && *role != "host") || !token ||
        request->findInteger("channel") != 0) {
      refuse(link);
      return false;
    }
    // Without an admit function everyone is admitted.
    const bool admitted = !options.admit || options.admit(*room, *role, *token);
    std::string reply = joinedReply(admitted, *room, *role);
    if (admitted && *role == "viewer" && options.viewerJoinReply) reply = *options.viewerJoinReply;
    if (admitted && *role == "host" && options.hostJoinReply) reply = *options.hostJoinReply;
    // Queued before join(), which may pair the link at once and forward the other side's bytes;
    // the reply has to go out ahead of them.
    send(link, bytes(reply));
    const std::string roomID = *room, roleName = *role;
    if (!admitted) {
      // A client that isn't admitted gets "ok":false and stays connected. It is counted neither as
      // a join nor as a refusal, and what it sends is kept unread in inbox.
      link->phase = Link::Phase::holding;
      return true;
    }
    join(link, std::move(line), roomID, roleName);
    return true;
  }

  void join(const std::shared_ptr<Link>& link, Bytes registration, const std::string& room, const std::string& role) {
    update([&] {
      link->joinIndex = joins.size();
      joins.push_back({std::move(registration), link->serverName, role, room, std::chrono::steady_clock::now(), {}});
    });
    if (role == "viewer" && options.hostPort != 0) {
      auto standIn = std::make_shared<Link>(thread.io, nullptr);
      standIn->phase = Link::Phase::holding;
      links.push_back(standIn);
      link->peer = standIn;
      // Linked before the dial, so a failed connection closes the viewer too.
      standIn->peer = link;
      link->phase = Link::Phase::confirmation;
      standIn->socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), options.hostPort),
                                    [this, standIn](std::error_code error) {
                                      if (error) return close(standIn);
                                      standIn->ready = true;
                                      pump(standIn);
                                      read(standIn);
                                    });
      return;
    }
    // A later link with the same room and role takes over the slot.
    auto& slot = rooms[room];
    (role == "host" ? slot.host : slot.viewer) = link;
    // Bridged before a peer exists: early bytes wait in inbox until the other side arrives.
    link->phase = Link::Phase::bridged;
    if (role == "host" && options.viewerPort != 0) {
      auto standIn = std::make_shared<Link>(thread.io, nullptr);
      standIn->phase = Link::Phase::bridged;
      links.push_back(standIn);
      standIn->socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), options.viewerPort),
                                    [this, link, standIn](std::error_code error) {
                                      // No peer is set yet, so a failed dial leaves the host
                                      // connected.
                                      if (error) return close(standIn);
                                      standIn->ready = true;
                                      read(standIn);
                                      // The host may have left during the dial.
                                      if (!link->closed) pair(standIn, link);
                                    });
      return;
    }
    if (auto other = (role == "host" ? slot.viewer : slot.host).lock(); other && !other->closed) pair(link, other);
  }

  // The room's second side arrived: the relay does what its pairing option says.
  void pair(const std::shared_ptr<Link>& link, const std::shared_ptr<Link>& other) {
    using Pairing = Options::Pairing;
    if (options.pairing == Pairing::stall) {
      // Both sides stay connected and are still read, but nothing is forwarded.
      link->phase = other->phase = Link::Phase::holding;
      return;
    }
    if (options.pairing == Pairing::drop || options.pairing == Pairing::reset) {
      if (options.pairing == Pairing::reset) {
        std::error_code ignored;
        // A zero linger makes closing send a reset. The sockets are closed here directly because
        // close() shuts them down first, which would end the connection in the normal way.
        link->socket.set_option(asio::socket_base::linger(true, 0), ignored);
        other->socket.set_option(asio::socket_base::linger(true, 0), ignored);
        link->socket.close(ignored);
        other->socket.close(ignored);
      }
      // The links aren't each other's peers yet, so each needs its own close().
      close(link);
      close(other);
      return;
    }
    link->peer = other;
    other->peer = link;
    // Forwards what either side sent before the pairing.
    process(other);
    process(link);
  }

  // The stand-in host reads the viewer's confirmation and answers with the host's line, together
  // with whatever the host's port has said so far. False while the line is incomplete.
  bool confirmation(const std::shared_ptr<Link>& link) {
    auto& inbox = link->inbox;
    const auto feed = std::find(inbox.begin(), inbox.end(), std::uint8_t('\n'));
    if (feed == inbox.end()) {
      if (inbox.size() > confirmationLimit) refuse(link);
      return false;
    }
    const std::string line(inbox.begin(), feed);
    inbox.erase(inbox.begin(), feed + 1);
    auto standIn = link->peer.lock();
    if (line != viewerConfirmation || !standIn) {
      refuse(link);
      return false;
    }
    // joinIndex is set here, since join() fills it before it moves the link to the confirmation
    // phase.
    update([&] { joins[*link->joinIndex].confirmed = std::chrono::steady_clock::now(); });
    Bytes answer = bytes(options.hostLine);
    answer.insert(answer.end(), standIn->inbox.begin(), standIn->inbox.end());
    standIn->inbox.clear();
    send(link, std::move(answer));
    standIn->phase = Link::Phase::bridged;
    link->phase = Link::Phase::bridged;
    return true;
  }
};

FakeRelay::FakeRelay(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  // Set up before accepting starts, because accept() hands each new link the context.
  if (state_->options.tls) {
    auto& context = state_->tls.emplace(asio::ssl::context::tls_server);
    context.use_certificate_chain(asio::buffer(state_->options.tls->chainPEM));
    context.use_private_key(asio::buffer(state_->options.tls->privateKeyPEM), asio::ssl::context::pem);
  }
  if (state_->options.listenAddress == "127.0.0.1" && state_->options.listenPort == 0) {
    listenOnLoopback(state_->acceptor);
  } else {
    listenAt(state_->acceptor, state_->options.listenAddress, state_->options.listenPort);
  }
  state_->thread.sync([state = state_.get()] { state->accept(); });
}

FakeRelay::~FakeRelay() {
  state_->thread.sync([state = state_.get()] {
    std::error_code ignored;
    state->acceptor.close(ignored);
    // close() doesn't change links, so the loop stays valid while it closes peers further along;
    // those are skipped when their turn comes.
    for (auto& link : state->links) state->close(link);
  });
  state_->thread.stop();
}

std::uint16_t FakeRelay::port() const { return state_->acceptor.local_endpoint().port(); }

std::vector<FakeRelay::Join> FakeRelay::joins() const {
  std::lock_guard guard(state_->mutex);
  return state_->joins;
}

bool FakeRelay::waitForJoins(std::size_t count, bool confirmed) const {
  std::unique_lock guard(state_->mutex);
  return state_->changed.wait_for(guard, std::chrono::seconds(5), [&] {
    if (state_->joins.size() < count) return false;
    if (!confirmed) return true;
    // Looks at every join so far, not just the first count of them. Hosts never confirm and are
    // passed over. A viewer's time is set in confirmation(), so without a host port a viewer's
    // join makes this time out.
    return std::all_of(state_->joins.begin(), state_->joins.end(),
                       [](const Join& join) { return join.role != "viewer" || join.confirmed; });
  });
}

bool FakeRelay::waitForClosed(std::size_t count) const {
  std::unique_lock guard(state_->mutex);
  return state_->changed.wait_for(guard, std::chrono::seconds(5), [&] { return state_->closed >= count; });
}

std::size_t FakeRelay::refusals() const {
  std::lock_guard guard(state_->mutex);
  // Counts malformed, overlong or wrongly confirmed lines.
  return state_->refusals;
}

}  // namespace velmora::testing
