/*
 * Runs a small TCP server that tells each client the address and port it connected from, and lets
 * a test steer and watch the exchange. An accepted connection is recorded in seen, gets its answer
 * piece by piece through write(), and is then either closed or watched for the client's own close.
 * Sockets and the open map belong to the io thread, so public calls reach them through
 * thread.sync(). The seen and closedByPeer records are shared with the test's thread under lock,
 * and changed wakes its waits.
 */
#include "Support/FakeObservationService.hpp"

#include <asio.hpp>
#include <condition_variable>
#include <map>
#include <mutex>

#include "Support/TestIoThread.hpp"

namespace velmora::testing {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Handlers hold the Impl by pointer: the io thread stops before the Impl goes.
struct FakeObservationService::Impl {
  struct Connection {
    tcp::socket socket;
    std::uint8_t scratch = 0;
    bool peerClosed = false;
  };

  explicit Impl(Script script) : script(std::move(script)), acceptor(thread.io) {}

  Script script;
  // Has to be declared before acceptor, which is built from thread.io; sockets still in open are
  // then destroyed before the io context as well.
  TestIoThread thread;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;

  mutable std::mutex lock;
  mutable std::condition_variable changed;
  std::vector<Seen> seen;
  std::map<std::uint16_t, std::shared_ptr<Connection>> open;  // by peer port; io thread
  std::map<std::uint16_t, bool> closedByPeer;

  void accept() {
    acceptor.async_accept([self = this](std::error_code error, tcp::socket socket) {
      // Closing the acceptor in the destructor completes this accept with an error, which ends the
      // accept loop.
      if (error) return;
      self->accepted(std::move(socket));
      self->accept();
    });
  }

  void accepted(tcp::socket socket) {
    std::error_code error;
    auto remote = socket.remote_endpoint(error);
    if (error) return;
    Seen peer;
    {
      std::lock_guard guard(lock);
      peer = Seen{seen.size(), remote.address().to_string(), remote.port()};
      seen.push_back(peer);
    }
    changed.notify_all();
    // Called after lock is released, so a script may call seen() without deadlocking. It runs on
    // the io thread and holds up the other connections until it returns.
    Answer answer = script ? script(peer) : Answer{{reply(peer.address, peer.port)}, false};
    auto connection = std::make_shared<Connection>(Connection{std::move(socket)});
    open[peer.port] = connection;
    // asio::buffer() only refers to the piece's characters, so the handlers share ownership of the
    // Answer until the last write is done.
    write(connection, peer.port, std::make_shared<Answer>(std::move(answer)), 0);
  }

  void write(std::shared_ptr<Connection> connection, std::uint16_t peerPort, std::shared_ptr<Answer> answer,
             std::size_t next) {
    // With two pieces, next runs 0, 1 and then 2, which ends the answer. An empty list ends it at
    // once: silence, or an immediate close.
    if (next == answer->pieces.size()) {
      if (answer->closeAfterwards) return close(peerPort);
      return watch(connection, peerPort);
    }
    asio::async_write(connection->socket, asio::buffer(answer->pieces[next]),
                      [self = this, connection, peerPort, answer, next](std::error_code error,
                                                                                      std::size_t) {
                        if (error) return;
                        self->write(connection, peerPort, answer, next + 1);
                      });
  }

  // The client never sends anything: a read that completes means it closed.
  void watch(std::shared_ptr<Connection> connection, std::uint16_t peerPort) {
    connection->socket.async_read_some(asio::buffer(&connection->scratch, 1),
                                       [self = this, connection, peerPort](std::error_code error,
                                                                                          std::size_t) {
                                         if (!error) return self->watch(connection, peerPort);
                                         // Our own close() cancels the pending read with this
                                         // error, so it isn't recorded as a close by the peer; an
                                         // end of stream or a reset is.
                                         if (error == asio::error::operation_aborted) return;
                                         {
                                           std::lock_guard guard(self->lock);
                                           self->closedByPeer[peerPort] = true;
                                         }
                                         self->changed.notify_all();
                                       });
  }

  // Io thread only. A pending read still shares the Connection, so its scratch byte outlives the
  // erase.
  void close(std::uint16_t peerPort) {
    auto found = open.find(peerPort);
    if (found == open.end()) return;
    std::error_code ignored;
    found->second->socket.close(ignored);
    open.erase(found);
  }
};

FakeObservationService::FakeObservationService(Script script) : FakeObservationService("127.0.0.1", 0, std::move(script)) {}

FakeObservationService::FakeObservationService(const std::string& listenAddress, std::uint16_t listenPort,
                                               Script script)
    : impl_(std::make_shared<Impl>(std::move(script))) {
  if (listenAddress == "127.0.0.1" && listenPort == 0) listenOnLoopback(impl_->acceptor);
  else listenAt(impl_->acceptor, listenAddress, listenPort);
  // With listen port 0 the system picks the port, so the bound one is read back. It is stored
  // before accepting starts, and port() needn't touch the acceptor.
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->thread.sync([impl = impl_] { impl->accept(); });
}

FakeObservationService::~FakeObservationService() {
  // Sockets are closed on the thread that uses them, and before it stops.
  impl_->thread.sync([impl = impl_] {
    std::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& [port, connection] : impl->open) connection->socket.close(ignored);
    impl->open.clear();
  });
  impl_->thread.stop();
}

std::uint16_t FakeObservationService::port() const { return impl_->port; }

TCPPunchObservationEndpoint FakeObservationService::endpoint() const { return {"127.0.0.1", impl_->port}; }

TCPPunchCandidate FakeObservationService::candidate() const { return *TCPPunchCandidate::make("127.0.0.1", impl_->port); }

std::string FakeObservationService::reply(const std::string& address, std::uint16_t port) {
  return "{\"publicIp\":\"" + address + "\",\"publicPort\":" + std::to_string(port) + "}\n";
}

std::vector<FakeObservationService::Seen> FakeObservationService::seen() const {
  std::lock_guard guard(impl_->lock);
  return impl_->seen;
}

bool FakeObservationService::waitForConnections(std::size_t count) const {
  std::unique_lock guard(impl_->lock);
  // The condition is checked before sleeping, so connections that arrived earlier count; on a
  // timeout its last value is returned.
  return impl_->changed.wait_for(guard, 5s, [&] { return impl_->seen.size() >= count; });
}

bool FakeObservationService::sendOn(std::uint16_t peerPort, const std::string& bytes) {
  bool found = false;
  impl_->thread.sync([&] {
    auto connection = impl_->open.find(peerPort);
    if (connection == impl_->open.end()) return;
    found = true;
    std::error_code ignored;
    // A blocking write on the io thread. Its error is dropped: true means the connection was
    // found, not that the bytes arrived.
    asio::write(connection->second->socket, asio::buffer(bytes), ignored);
  });
  return found;
}

bool FakeObservationService::closeConnection(std::uint16_t peerPort) {
  bool found = false;
  impl_->thread.sync([&] {
    // Looked up first, because close() erases the entry.
    found = impl_->open.contains(peerPort);
    impl_->close(peerPort);
  });
  return found;
}

bool FakeObservationService::waitForPeerClose(std::uint16_t peerPort) const {
  std::unique_lock guard(impl_->lock);
  // An unknown port is inserted as false, so the wait goes on until watch() sets it; a close
  // recorded before this call returns true at once.
  return impl_->changed.wait_for(guard, 5s, [&] { return impl_->closedByPeer[peerPort]; });
}

}  // namespace velmora::testing
