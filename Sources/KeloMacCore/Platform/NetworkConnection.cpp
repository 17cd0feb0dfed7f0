#include "KeloMacCore/Platform/NetworkConnection.hpp"

#include <sys/socket.h>

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "KeloMacCore/Platform/DispatchAsio.hpp"
#include "KeloMacCore/Platform/SocketNow.hpp"
#include "KeloMacCore/Platform/TLSClientContextAsio.hpp"

namespace velmora {

using asio::ip::tcp;

std::string_view rawValue(NetworkConnectionState state) noexcept {
  switch (state) {
    case NetworkConnectionState::setup: return "setup";
    case NetworkConnectionState::waiting: return "waiting";
    case NetworkConnectionState::preparing: return "preparing";
    case NetworkConnectionState::ready: return "ready";
    case NetworkConnectionState::failed: return "failed";
    case NetworkConnectionState::cancelled: return "cancelled";
  }
  return "setup";
}

namespace {

std::error_code posixError(std::errc code) { return std::make_error_code(code); }

// asio reports socket errors in a category of its own; callers compare with std::errc, so they
// leave here in the standard system category.
std::error_code normalized(std::error_code error) {
  if (error.category() == asio::error::get_system_category()) return {error.value(), std::system_category()};
  return error;
}

bool isEndOfStream(const std::error_code& error) {
  // A TLS peer that closes without close_notify ends the line stream just the same: a cut line
  // is never delivered because it never reached its line feed.
  return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

}  // namespace

struct NetworkConnection::Impl : std::enable_shared_from_this<Impl> {
  struct Read {
    std::size_t minimum;
    std::size_t maximum;
    ReceiveCompletion done;
    Bytes bytes;
  };
  struct Write {
    Bytes bytes;
    SendCompletion done;
  };

  Impl(std::string host, std::uint16_t port, NetworkParameters parameters)
      : host(std::move(host)), port(port), parameters(std::move(parameters)) {}

  const std::string host;
  const std::uint16_t port;
  const NetworkParameters parameters;

  // Read and set from any thread.
  mutable std::mutex lock;
  NetworkConnectionState phase = NetworkConnectionState::setup;
  StateHandler handler;
  std::optional<DispatchStrand> strand;
  // Work given before start(), in order: it runs on the queue start() names, or on a queue of
  // the connection's own when it is cancelled before it ever started.
  std::vector<std::move_only_function<void(Impl&)>> early;
  bool cancelRequested = false;
  std::optional<std::uint16_t> connectedLocalPort;

  // Strand only from here on.
  std::optional<tcp::resolver> resolver;
  std::optional<tcp::socket> socket;
  std::optional<asio::ssl::stream<tcp::socket&>> tls;
  std::optional<asio::steady_timer> retryTimer;
  bool closed = false;  // I/O ended (failure or cancel); nothing new starts
  bool ended = false;   // the peer ended the stream
  bool cancelReported = false;
  int inFlight = 0;     // asio operations whose handlers have not run yet
  std::optional<Read> reading;
  std::deque<Write> writes;
  bool writeInFlight = false;
  Bytes readBuffer;

  template <typename F>
  void post(F work) {
    std::optional<DispatchStrand> target;
    {
      std::lock_guard guard(lock);
      if (!strand) {
        early.emplace_back(std::move(work));
        return;
      }
      target = strand;
    }
    asio::post(*target, [self = shared_from_this(), work = std::move(work)]() mutable { work(*self); });
  }

  // Binds the connection to its queue, once, and hands it what was given before; `first` runs
  // before all of that. A start after a cancel binds nothing.
  template <typename F>
  void bind(DispatchStrand target, bool starting, F first) {
    std::vector<std::move_only_function<void(Impl&)>> waiting;
    {
      std::lock_guard guard(lock);
      if (strand || (starting && cancelRequested)) return;
      strand = target;
      waiting = std::move(early);
      early.clear();
    }
    asio::post(target, [self = shared_from_this(), first = std::move(first),
                        waiting = std::move(waiting)]() mutable {
      first(*self);
      for (auto& work : waiting) work(*self);
    });
  }

  NetworkConnectionState currentPhase() const {
    std::lock_guard guard(lock);
    return phase;
  }

  void setPhase(NetworkConnectionState state, std::error_code error = {}) {
    StateHandler deliver;
    {
      std::lock_guard guard(lock);
      if (phase == state && state != NetworkConnectionState::waiting) return;
      phase = state;
      deliver = handler;
      if (state == NetworkConnectionState::cancelled) handler = nullptr;
    }
    if (deliver) deliver(state, error);
  }

  void begin(DispatchStrand executor) {
    resolver.emplace(executor);
    retryTimer.emplace(executor);
    resolve();
  }

  void resolve() {
    setPhase(NetworkConnectionState::preparing);
    ++inFlight;
    resolver->async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                            [self = shared_from_this()](std::error_code error, tcp::resolver::results_type results) {
                              --self->inFlight;
                              error = normalized(error);
                              if (self->closed) return self->settle();
                              if (error) return self->wait(error);
                              self->connect(results);
                            });
  }

  void connect(const tcp::resolver::results_type& results) {
    tls.reset();
    socket.emplace(resolver->get_executor());
    if (parameters.requiredLocalPort) return connectBound(results);
    ++inFlight;
    asio::async_connect(*socket, results, [self = shared_from_this()](std::error_code error, const tcp::endpoint&) {
      --self->inFlight;
      error = normalized(error);
      if (self->closed) return self->settle();
      if (error) return self->wait(error);
      self->connected();
    });
  }

  // A socket bound to a chosen local port: one IPv4 address is dialled, since asio's range connect
  // would reopen (and so unbind) the socket for every address it tries.
  void connectBound(const tcp::resolver::results_type& results) {
    std::optional<tcp::endpoint> target;
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) {
        target = entry.endpoint();
        break;
      }
    }
    if (!target) return wait(posixError(std::errc::address_family_not_supported));
    std::error_code error;
    socket->open(tcp::v4(), error);
    if (!error && parameters.allowLocalEndpointReuse) {
      socket->set_option(asio::socket_base::reuse_address(true), error);
      if (!error) socket->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), error);
    }
    if (!error) socket->bind(tcp::endpoint(asio::ip::address_v4::any(), *parameters.requiredLocalPort), error);
    if (error) return fail(normalized(error));
    ++inFlight;
    socket->async_connect(*target, [self = shared_from_this()](std::error_code error) {
      --self->inFlight;
      error = normalized(error);
      if (self->closed) return self->settle();
      if (error) return self->wait(error);
      self->connected();
    });
  }

  // Refused, unreachable or not resolved: wait and try again, as a connection without a route
  // does; the owner's deadline decides when to give up.
  void wait(std::error_code error) {
    if (socket) {
      std::error_code ignored;
      socket->close(ignored);
    }
    setPhase(NetworkConnectionState::waiting, error);
    retryTimer->expires_after(parameters.waitingRetryInterval);
    ++inFlight;
    retryTimer->async_wait([self = shared_from_this()](std::error_code) {
      --self->inFlight;
      if (self->closed) return self->settle();
      self->resolve();
    });
  }

  void connected() {
    std::error_code error;
    if (parameters.noDelay) socket->set_option(tcp::no_delay(true), error);
    if (!error && parameters.keepAlive) socket->set_option(asio::socket_base::keep_alive(true), error);
    if (error) return fail(normalized(error));
    auto local = socket->local_endpoint(error);
    if (error) return fail(normalized(error));
    {
      std::lock_guard guard(lock);
      connectedLocalPort = local.port();
    }
    if (!parameters.tls) return setPhase(NetworkConnectionState::ready);

    tls.emplace(*socket, nativeContext(*parameters.tls));
    if (auto prepared = prepareClientSession(*parameters.tls, tls->native_handle())) return fail(prepared);
    ++inFlight;
    tls->async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](std::error_code error) {
      --self->inFlight;
      error = normalized(error);
      if (self->closed) return self->settle();
      if (error) return self->fail(error);
      self->setPhase(NetworkConnectionState::ready);
    });
  }

  void fail(std::error_code error) {
    if (closed) return;
    closeIO();
    setPhase(NetworkConnectionState::failed, error);
    settle();
  }

  void closeIO() {
    closed = true;
    {
      std::lock_guard guard(lock);
      connectedLocalPort.reset();
    }
    std::error_code ignored;
    if (resolver) resolver->cancel();
    if (retryTimer) retryTimer->cancel();
    if (socket) socket->close(ignored);
    // Writes not yet handed to the socket end here; one in flight ends in its handler.
    if (!writeInFlight) flushWrites(posixError(std::errc::operation_canceled));
  }

  void flushWrites(std::error_code error) {
    auto pending = std::move(writes);
    writes.clear();
    for (auto& write : pending) {
      if (write.done) write.done(error);
    }
  }

  // Reports cancelled once the owner asked for it and every handler has run.
  void settle() {
    {
      std::lock_guard guard(lock);
      if (!cancelRequested) return;
    }
    if (cancelReported || inFlight != 0) return;
    cancelReported = true;
    setPhase(NetworkConnectionState::cancelled);
  }

  void cancel() {
    closeIO();
    settle();
  }

  void completeRead(std::error_code error, bool isComplete) {
    auto read = std::move(*reading);
    reading.reset();
    std::optional<Bytes> data;
    if (!read.bytes.empty()) data = std::move(read.bytes);
    read.done(std::move(data), isComplete, error);
  }

  void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion done) {
    if (reading || minimum < 1 || maximum < minimum || maximum > maxReceive) {
      return done(std::nullopt, false, posixError(std::errc::invalid_argument));
    }
    if (ended && !closed) return done(std::nullopt, true, {});
    if (closed || currentPhase() != NetworkConnectionState::ready) {
      return done(std::nullopt, true, posixError(std::errc::not_connected));
    }
    reading = Read{minimum, maximum, std::move(done), {}};
    drainRead();
  }

  void drainRead() {
    for (;;) {
      if (reading->bytes.size() >= reading->minimum) return completeRead({}, false);
      readBuffer.resize(reading->maximum - reading->bytes.size());
      if (tls) break;
      // What the socket has now is taken at once; the reactor is asked only when it has nothing.
      const iovec into{readBuffer.data(), readBuffer.size()};
      const SocketNow now = SocketNow::receive(socket->native_handle(), std::span(&into, 1));
      if (now.wouldWait) break;
      if (!readDone(now.ended ? std::error_code(asio::error::eof) : now.error, now.count)) return;
    }
    auto handler = [self = shared_from_this()](std::error_code error, std::size_t count) {
      --self->inFlight;
      if (self->readDone(error, count)) self->drainRead();
    };
    ++inFlight;
    if (tls) {
      tls->async_read_some(asio::buffer(readBuffer), std::move(handler));
    } else {
      socket->async_read_some(asio::buffer(readBuffer), std::move(handler));
    }
  }

  // Takes what a read brought; false when the read is over (reported) and nothing more is to be read.
  bool readDone(std::error_code error, std::size_t count) {
    error = normalized(error);
    auto& read = *reading;
    read.bytes.insert(read.bytes.end(), readBuffer.begin(), readBuffer.begin() + static_cast<std::ptrdiff_t>(count));
    if (closed) {
      completeRead(posixError(std::errc::operation_canceled), true);
      settle();
      return false;
    }
    if (isEndOfStream(error)) {
      ended = true;
      completeRead({}, true);
      return false;
    }
    if (error) {
      completeRead(error, true);
      fail(error);
      return false;
    }
    return true;
  }

  void send(Bytes bytes, SendCompletion done) {
    if (closed || ended || currentPhase() != NetworkConnectionState::ready) {
      if (done) done(posixError(std::errc::not_connected));
      return;
    }
    writes.push_back({std::move(bytes), std::move(done)});
    pumpWrites();
  }

  void pumpWrites() {
    while (!writeInFlight && !writes.empty()) {
      writeInFlight = true;
      std::size_t written = 0;
      if (!tls) {
        // Written at once as far as the socket takes it; the reactor waits only for the rest.
        const Bytes& bytes = writes.front().bytes;
        const SocketNow now = SocketNow::send(socket->native_handle(), bytes);
        if (now.error || (!now.wouldWait && now.count == bytes.size())) {
          if (!writeDone(now.error)) return;
          continue;
        }
        written = now.count;
      }
      auto handler = [self = shared_from_this()](std::error_code error, std::size_t) {
        --self->inFlight;
        if (self->writeDone(error)) self->pumpWrites();
      };
      ++inFlight;
      if (tls) {
        asio::async_write(*tls, asio::buffer(writes.front().bytes), std::move(handler));
      } else {
        asio::async_write(*socket, asio::buffer(writes.front().bytes) + written, std::move(handler));
      }
    }
  }

  // Reports the front write; false when the connection closed meanwhile and writes no more.
  bool writeDone(std::error_code error) {
    error = normalized(error);
    writeInFlight = false;
    auto write = std::move(writes.front());
    writes.pop_front();
    if (closed) {
      if (write.done) write.done(error ? error : posixError(std::errc::operation_canceled));
      flushWrites(posixError(std::errc::operation_canceled));
      settle();
      return false;
    }
    // A failed write leaves the connection to its reader, which sees the same failure.
    if (write.done) write.done(error);
    return true;
  }
};

NetworkConnection::NetworkConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<NetworkConnection> NetworkConnection::make(std::string host, std::uint16_t port,
                                                           NetworkParameters parameters) {
  return std::shared_ptr<NetworkConnection>(
      new NetworkConnection(std::make_shared<Impl>(std::move(host), port, std::move(parameters))));
}

NetworkConnection::~NetworkConnection() { cancel(); }

void NetworkConnection::setStateHandler(StateHandler handler) {
  std::lock_guard guard(impl_->lock);
  if (impl_->phase == NetworkConnectionState::cancelled) return;
  impl_->handler = std::move(handler);
}

void NetworkConnection::start(const DispatchQueue& queue) {
  auto strand = dispatchStrand(queue);
  impl_->bind(strand, true, [strand](Impl& impl) {
    if (!impl.closed) impl.begin(strand);
  });
}

NetworkConnectionState NetworkConnection::state() const { return impl_->currentPhase(); }

const NetworkParameters& NetworkConnection::parameters() const { return impl_->parameters; }

std::optional<std::uint16_t> NetworkConnection::localPort() const {
  std::lock_guard guard(impl_->lock);
  return impl_->connectedLocalPort;
}

void NetworkConnection::receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) {
  impl_->post([minimum, maximum, completion = std::move(completion)](Impl& impl) mutable {
    impl.receive(minimum, maximum, std::move(completion));
  });
}

void NetworkConnection::send(Bytes bytes, SendCompletion completion) {
  impl_->post([bytes = std::move(bytes), completion = std::move(completion)](Impl& impl) mutable {
    impl.send(std::move(bytes), std::move(completion));
  });
}

void NetworkConnection::cancel() {
  bool started;
  {
    std::lock_guard guard(impl_->lock);
    if (impl_->cancelRequested) return;
    impl_->cancelRequested = true;
    started = impl_->strand.has_value();
  }
  if (started) {
    impl_->post([](Impl& impl) { impl.cancel(); });
  } else {
    // Never started: no owner's queue exists, so the end (and the refusal of anything given
    // before) is reported on a queue of the connection's own, never on the caller's thread.
    impl_->bind(dispatchStrand(DispatchQueue("velmora.network.unstarted")), false,
                [](Impl& impl) { impl.cancel(); });
  }
}

std::int32_t networkErrorCode(std::error_code error) noexcept {
  const auto& category = error.category();
  if (category == std::system_category() || category == std::generic_category() ||
      category == asio::error::get_system_category() || category == asio::error::get_netdb_category() || category == asio::error::get_addrinfo_category() ||
      category == asio::error::get_ssl_category()) {
    return static_cast<std::int32_t>(error.value());
  }
  return 0;
}

NetworkWaitCause networkWaitCause(std::error_code error) noexcept {
  if (error == std::errc::connection_refused) return NetworkWaitCause::refused;
  if (error.category() == asio::error::get_netdb_category() || error.category() == asio::error::get_addrinfo_category())
    return NetworkWaitCause::unresolved;
  return NetworkWaitCause::other;
}

}  // namespace velmora
