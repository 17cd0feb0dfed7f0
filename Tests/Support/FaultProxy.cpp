/*
 * Relays TCP between a client and a target port while applying the configured faults. State
 * accepts connections and gives each Link a copy of the faults in force at that moment; a Link
 * owns the two sockets and runs one Pump per direction, which loops through read, wait and write.
 * Socket work happens on the State's I/O thread, and a mutex covers the few fields that test
 * threads touch directly. Whichever direction fails or finishes first ends both sockets.
 */
#include "Support/FaultProxy.hpp"

#include <array>
#include <mutex>
#include <vector>

#include "Support/TestIoThread.hpp"

namespace velmora::testing {

using asio::ip::tcp;

namespace {

// Kept alive by its pending operations: handlers hold the Pump, and the Pump holds the Link. Once
// both sockets are closed the handlers run out and the Link goes away.
struct Link : std::enable_shared_from_this<Link> {
  Link(asio::io_context& io, tcp::socket accepted, FaultProxy::Faults faults)
      : client(std::move(accepted)), server(io), faults(faults) {}

  tcp::socket client;
  tcp::socket server;
  const FaultProxy::Faults faults;
  bool ended = false;

  void end(bool reset) {
    // Both pumps usually get here, the second because its socket was closed under it; only the
    // first call decides between close and reset.
    if (ended) return;
    ended = true;
    std::error_code ignored;
    for (auto* socket : {&client, &server}) {
      // Linger with a zero timeout makes close send RST instead of FIN, so it must be set before
      // the close.
      if (reset) socket->set_option(asio::socket_base::linger(true, 0), ignored);
      socket->close(ignored);
    }
  }

  // One direction: read a chunk, wait as the faults say, pass it on, repeat.
  struct Pump : std::enable_shared_from_this<Pump> {
    Pump(std::shared_ptr<Link> link, tcp::socket& from, tcp::socket& to)
        : link(std::move(link)), from(from), to(to), timer(from.get_executor()) {}
    std::shared_ptr<Link> link;
    // References into the Link's sockets, valid because `link` above keeps their owner alive.
    tcp::socket& from;
    tcp::socket& to;
    asio::steady_timer timer;
    std::array<std::uint8_t, 16384> buffer{};
    std::size_t passed = 0;

    void read() {
      std::size_t room = buffer.size();
      // Throttled reads take a twentieth of a second's worth at most. At 1000 bytes per second
      // that is 50 bytes, followed by a 50 ms pause; at 10 it would round to 0, so it is raised to
      // 1 byte and a 100 ms pause.
      if (link->faults.bytesPerSecond > 0) room = std::min(room, std::max<std::size_t>(1, link->faults.bytesPerSecond / 20));
      from.async_read_some(asio::buffer(buffer.data(), room), [self = shared_from_this()](std::error_code error, std::size_t n) {
        // End of stream counts as an error here, so half-closed connections are not carried: when
        // one side finishes sending, both are closed.
        if (error || self->link->ended) return self->link->end(false);
        // Reading on keeps the sender's window open, so its writes go on succeeding while nothing
        // answers.
        if (self->link->faults.blackHole) return self->read();
        self->wait(n);
      });
    }

    void wait(std::size_t n) {
      auto pause = link->faults.delay;
      if (link->faults.bytesPerSecond > 0) {
        pause += std::chrono::milliseconds(n * 1000 / link->faults.bytesPerSecond);
      }
      if (pause.count() == 0) return write(n);
      timer.expires_after(pause);
      // The link may have ended during the pause; write() checks for that.
      timer.async_wait([self = shared_from_this(), n](std::error_code) { self->write(n); });
    }

    void write(std::size_t n) {
      if (link->ended) return;
      bool cut = false;
      if (link->faults.cutAfterBytes) {
        // Cannot underflow, because reaching the limit ends the link. With a limit of 100, 80
        // passed and a chunk of 50, 20 bytes are allowed: those are written and the link ends. A
        // limit of 0 ends it at the first chunk.
        std::size_t allowed = *link->faults.cutAfterBytes - passed;
        if (n >= allowed) {
          n = allowed;
          cut = true;
        }
      }
      passed += n;
      asio::async_write(to, asio::buffer(buffer.data(), n), [self = shared_from_this(), cut](std::error_code error, std::size_t) {
        if (error) return self->link->end(false);
        if (cut) return self->link->end(self->link->faults.resetOnCut);
        self->read();
      });
    }
  };

  void start(const asio::ip::address& targetAddress, std::uint16_t targetPort) {
    // Only the client side is pumped; the server socket is never opened.
    if (faults.blackHole) {
      std::make_shared<Pump>(shared_from_this(), client, server)->read();
      return;
    }
    tcp::endpoint target(targetAddress, targetPort);
    server.async_connect(target, [self = shared_from_this()](std::error_code error) {
      // The client was accepted before the target was tried, so an unreachable target shows up as
      // a reset, not as a refused connection.
      if (error) return self->end(true);
      std::make_shared<Pump>(self, self->client, self->server)->read();
      std::make_shared<Pump>(self, self->server, self->client)->read();
    });
  }
};

}  // namespace

struct FaultProxy::State : std::enable_shared_from_this<FaultProxy::State> {
  TestIoThread thread;  // first: destroyed last
  tcp::acceptor acceptor{thread.io};
  asio::ip::address targetAddress = asio::ip::address_v4::loopback();
  std::uint16_t targetPort = 0;

  mutable std::mutex lock;
  Faults faults;
  std::size_t accepted = 0;
  // Weak, so the list does not prolong a connection; expired entries stay until endAll() clears
  // them.
  std::vector<std::weak_ptr<Link>> links;  // gateway thread only

  void accept() {
    // Captures the State weakly, so a pending accept does not keep it alive.
    acceptor.async_accept([weak = weak_from_this()](std::error_code error, tcp::socket socket) {
      auto self = weak.lock();
      if (!self || error == asio::error::operation_aborted) return;
      if (!error) {
        Faults current;
        {
          std::lock_guard guard(self->lock);
          current = self->faults;
          ++self->accepted;
        }
        auto link = std::make_shared<Link>(self->thread.io, std::move(socket), current);
        self->links.push_back(link);
        link->start(self->targetAddress, self->targetPort);
      }
      if (self->acceptor.is_open()) self->accept();
    });
  }

  void endAll(bool reset) {
    for (auto& weak : links) {
      if (auto link = weak.lock()) link->end(reset);
    }
    links.clear();
  }
};

FaultProxy::FaultProxy(std::uint16_t targetPort) : FaultProxy(targetPort, Faults{}) {}

FaultProxy::FaultProxy(std::uint16_t targetPort, Faults faults) : FaultProxy("127.0.0.1", targetPort, faults) {}

FaultProxy::FaultProxy(const std::string& targetAddress, std::uint16_t targetPort, Faults faults)
    : state_(std::make_shared<State>()) {
  state_->targetAddress = asio::ip::make_address(targetAddress);
  state_->targetPort = targetPort;
  state_->faults = faults;
  listenOnLoopback(state_->acceptor);
  state_->thread.sync([state = state_] { state->accept(); });
}

FaultProxy::~FaultProxy() {
  state_->thread.sync([state = state_] {
    std::error_code ignored;
    // Closed before the links are ended, so that the accept handler does not arm itself again.
    state->acceptor.close(ignored);
    state->endAll(false);
  });
  state_->thread.stop();
}

std::uint16_t FaultProxy::port() const { return state_->acceptor.local_endpoint().port(); }

void FaultProxy::setFaults(const Faults& faults) {
  std::lock_guard guard(state_->lock);
  state_->faults = faults;
}

void FaultProxy::resetAll() {
  state_->thread.sync([state = state_] { state->endAll(true); });
}

std::size_t FaultProxy::acceptedCount() const {
  // Counts connections taken from clients, including those whose target could not be reached; it
  // never goes down.
  std::lock_guard guard(state_->lock);
  return state_->accepted;
}

}  // namespace velmora::testing
