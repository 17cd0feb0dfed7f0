/*
 * Opens a TCP connection from a chosen local port and carries bytes over it without blocking.
 * make() prepares and binds the socket; start, receive, send and cancel then hop to the stream's
 * own queue, where Impl does the work, so only the phase and the handler need a lock. A system
 * call that would block arms a one-shot asio wait, whose handler takes up the same work again. End
 * of stream, errors and cancel() meet in terminate(), which settles every outstanding completion
 * and releases the descriptor.
 */
#include "KeloMacCore/Routes/ActiveOpenTCPStream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>

#include "KeloMacCore/Platform/DispatchAsio.hpp"

namespace velmora {

namespace {

std::error_code posixError(int code) {
  // Anything that is not an errno value reads as EIO.
  return {code > 0 ? code : EIO, std::system_category()};
}

// The readiness watch of one descriptor and the two event sources on it. Lives as long as a wait
// is pending, even after the stream itself is gone.
struct Sources {
  Sources(const DispatchStrand& strand, std::shared_ptr<OwnedTCPDescriptor> owned)
      : descriptor(std::move(owned)), watch(std::make_shared<asio::posix::stream_descriptor>(strand, descriptor->value())) {
    // The asio registration must end before the number is closed, and asio must never close it.
    std::weak_ptr<asio::posix::stream_descriptor> weakWatch = watch;
    descriptor->setBeforeClose([weakWatch] {
      if (auto held = weakWatch.lock()) held->release();
    });
    // Each of these two calls is matched by one unwatch(), which comes either from stopSources()
    // or from the handler of a wait that was still pending.
    descriptor->watch();  // read source
    descriptor->watch();  // write source
  }
  ~Sources() {
    // Whoever holds the watch last must not let asio close the descriptor.
    if (watch->is_open()) watch->release();
  }

  std::shared_ptr<OwnedTCPDescriptor> descriptor;
  std::shared_ptr<asio::posix::stream_descriptor> watch;
  // At most one wait is pending in each direction. The flags also tell stopSources() which
  // direction's handler still has to run.
  bool readWaiting = false;
  bool writeWaiting = false;
  bool stopped = false;
};

// Replaces the sources' handlers with nothing and cancels them; a source with no wait pending
// lets go at once, one with a wait pending when that wait comes back.
void stopSources(const std::shared_ptr<Sources>& sources, const DispatchStrand& strand) {
  if (sources->stopped) return;
  sources->stopped = true;
  std::error_code ignored;
  // Pending waits now come back with an error. Their handlers ignore the code and look at stopped,
  // which is why it is set first.
  sources->watch->cancel(ignored);
  // With a read wait pending and no write wait, idle is 1: one unwatch is posted here and the read
  // handler makes the other.
  int idle = (sources->readWaiting ? 0 : 1) + (sources->writeWaiting ? 0 : 1);
  for (int i = 0; i < idle; ++i) {
    asio::post(strand, [descriptor = sources->descriptor] { descriptor->unwatch(); });
  }
  sources->descriptor->letGo();
}

}  // namespace

struct ActiveOpenTCPStream::Impl : std::enable_shared_from_this<Impl> {
  struct Read {
    // The read completes once this many bytes are there; it may return more, up to maximum.
    std::size_t minimum;
    std::size_t maximum;
    ReceiveCompletion done;
    Bytes bytes;
  };
  struct Write {
    Bytes bytes;
    SendCompletion done;
    // Bytes of this write the kernel has already taken.
    std::size_t offset = 0;
  };

  Impl(std::shared_ptr<OwnedTCPDescriptor> descriptor, TCPPunchCandidate peer, std::uint16_t localPort)
      : descriptor(std::move(descriptor)), peer(std::move(peer)), localPort(localPort), strand(dispatchStrand(queue)) {}

  ~Impl() {
    if (sources) {
      // The sources must end on the strand, after the posted unwatches: releasing their watch
      // here would race the strand closing the descriptor.
      asio::post(strand, [sources = std::move(sources), strand = strand] { stopSources(sources, strand); });
    } else {
      descriptor->letGo();
    }
  }

  std::shared_ptr<OwnedTCPDescriptor> descriptor;
  // Constant after construction, like the port below, so the accessors may read them from any
  // thread without the lock.
  const TCPPunchCandidate peer;
  const std::uint16_t localPort;
  DispatchQueue queue{"velmora.apple.tcp-active-open.io"};
  DispatchStrand strand;

  mutable std::mutex lock;  // phase and handler
  NetworkConnectionState phase = NetworkConnectionState::setup;
  StateHandler handler;

  // Queue only.
  std::optional<DispatchQueue> callbackQueue;
  bool started = false;
  bool stopped = false;
  bool connecting = false;
  std::shared_ptr<Sources> sources;
  std::optional<Read> reading;
  std::deque<Write> writes;
  // Bytes in writes that the kernel has not taken yet; send() checks it against the limit.
  std::size_t queuedBytes = 0;

  // Handlers are always queued and not called in place, so no user code runs while the loops below
  // hold references into reading or writes. Without a callback queue they run on the stream's own
  // queue.
  void deliver(DispatchWork work) { (callbackQueue ? *callbackQueue : queue).async(std::move(work)); }

  void setState(NetworkConnectionState state, std::error_code error = {}) {
    StateHandler target;
    {
      std::lock_guard guard(lock);
      phase = state;
      // Copied under the lock and queued after it is released, so a handler may itself call
      // setStateHandler() or state(). With no handler the change is only stored.
      target = handler;
    }
    if (target) deliver([target, state, error] { target(state, error); });
  }

  NetworkConnectionState currentPhase() const {
    std::lock_guard guard(lock);
    return phase;
  }

  void start(std::optional<DispatchQueue> callbacks) {
    // A second start does nothing, and neither does one that comes after cancel().
    if (started || stopped) return;
    started = true;
    callbackQueue = std::move(callbacks);
    setState(NetworkConnectionState::preparing);
    sources = std::make_shared<Sources>(strand, descriptor);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(peer.port);
    inet_pton(AF_INET, peer.ip.c_str(), &address.sin_addr);
    if (::connect(descriptor->value(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return becomeReady();
    }
    if (errno == EINPROGRESS || errno == EAGAIN) {
      // Makes the next writable() call read the outcome of the connect instead of sending data.
      connecting = true;
      return resumeWrite();
    }
    fail(errno);
  }

  void resumeRead() {
    if (sources->readWaiting || sources->stopped) return;
    sources->readWaiting = true;
    // The handler holds the stream weakly but the sources strongly: a pending wait does not keep
    // the stream alive, yet the descriptor is there until its unwatch() is made.
    std::weak_ptr<Impl> weak = shared_from_this();
    sources->watch->async_wait(asio::posix::stream_descriptor::wait_read,
                               [weak, held = sources](std::error_code) {
                                 held->readWaiting = false;
                                 // stopSources() counted this direction as waiting and left its
                                 // unwatch() to this handler.
                                 if (held->stopped) return held->descriptor->unwatch();
                                 if (auto self = weak.lock()) self->drainRead();
                               });
  }

  void resumeWrite() {
    if (sources->writeWaiting || sources->stopped) return;
    sources->writeWaiting = true;
    std::weak_ptr<Impl> weak = shared_from_this();
    sources->watch->async_wait(asio::posix::stream_descriptor::wait_write,
                               [weak, held = sources](std::error_code) {
                                 held->writeWaiting = false;
                                 if (held->stopped) return held->descriptor->unwatch();
                                 if (auto self = weak.lock()) self->writable();
                               });
  }

  void writable() {
    if (stopped) return;
    if (!connecting) return drainWrites();
    int pending = 0;
    socklen_t length = sizeof pending;
    // A socket turns writable when a connect ends either way, so writability alone proves nothing.
    // SO_ERROR holds the result, with 0 for success.
    if (::getsockopt(descriptor->value(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return fail(errno);
    if (pending != 0) return fail(pending);
    becomeReady();
  }

  // No queued work needs a push here, because receive() and send() refuse everything before the
  // ready state.
  void becomeReady() {
    connecting = false;
    setState(NetworkConnectionState::ready);
  }

  void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion done) {
    if (stopped || currentPhase() != NetworkConnectionState::ready) {
      return deliver([done] { done(std::nullopt, true, posixError(ENOTCONN)); });
    }
    // Only one receive may be outstanding. A refusal here passes false as the second argument and
    // leaves the stream running, while the one above passes true.
    if (reading || minimum < 1 || maximum < minimum || maximum > maxReceive) {
      return deliver([done] { done(std::nullopt, false, posixError(EINVAL)); });
    }
    reading = Read{minimum, maximum, std::move(done), {}};
    drainRead();
  }

  // Gathers bytes until the minimum is reached. With minimum 4 and maximum 10, a first recv of 3
  // bytes loops and asks for 7 more; if 5 arrive, the completion gets all 8. What has been
  // gathered stays in reading across waits.
  void drainRead() {
    if (stopped || !reading) return;
    while (true) {
      auto& read = *reading;
      if (read.bytes.size() >= read.minimum) {
        auto done = std::move(read.done);
        auto bytes = std::move(read.bytes);
        reading.reset();
        return deliver([done, bytes = std::move(bytes)]() mutable { done(std::move(bytes), false, {}); });
      }
      std::size_t gathered = read.bytes.size();
      // Grown to the maximum so recv can write straight into it, then cut back to what really
      // arrived.
      read.bytes.resize(read.maximum);
      ssize_t count = ::recv(descriptor->value(), read.bytes.data() + gathered, read.maximum - gathered, 0);
      // Saved at once, before another call can change errno.
      int code = errno;
      read.bytes.resize(gathered + (count > 0 ? static_cast<std::size_t>(count) : 0));
      if (count > 0) continue;
      // The peer has closed its side. The requested length is never 0, since fewer than minimum
      // bytes are held, so 0 cannot mean an empty request. terminate() hands over what was
      // gathered.
      if (count == 0) return terminate({}, NetworkConnectionState::cancelled);
      if (code == EINTR) continue;
      if (code == EAGAIN || code == EWOULDBLOCK) return resumeRead();
      return fail(code);
    }
  }

  void send(Bytes bytes, SendCompletion done) {
    if (!done) done = [](std::error_code) {};
    if (stopped || currentPhase() != NetworkConnectionState::ready) {
      return deliver([done] { done(posixError(ENOTCONN)); });
    }
    // Written as a subtraction so a huge size cannot wrap the sum. This check admits every write,
    // so queuedBytes stays within the limit and the difference does not go below zero.
    if (writes.size() >= maxQueuedWrites || bytes.size() > maxQueuedBytes - queuedBytes) {
      return deliver([done] { done(posixError(ENOBUFS)); });
    }
    queuedBytes += bytes.size();
    writes.push_back({std::move(bytes), std::move(done)});
    drainWrites();
  }

  void drainWrites() {
    if (stopped || connecting) return;
    while (!writes.empty()) {
      auto& write = writes.front();
      // Also completes an empty write without a system call. Success means the kernel took the
      // bytes, not that the peer received them.
      if (write.offset == write.bytes.size()) {
        // Moved out before the pop, which destroys the entry that write refers to.
        auto done = std::move(write.done);
        writes.pop_front();
        deliver([done] { done({}); });
        continue;
      }
      // MSG_NOSIGNAL: a peer that has gone answers EPIPE instead of killing the process.
      ssize_t count = ::send(descriptor->value(), write.bytes.data() + write.offset, write.bytes.size() - write.offset,
                             MSG_NOSIGNAL);
      int code = errno;
      if (count > 0) {
        // A short send is normal: if 6 of 10 bytes are taken, the next round sends the last 4.
        // Later writes wait behind this one, which keeps the order.
        write.offset += static_cast<std::size_t>(count);
        queuedBytes -= static_cast<std::size_t>(count);
        continue;
      }
      if (count == 0) return fail(EPIPE);
      if (code == EINTR) continue;
      if (code == EAGAIN || code == EWOULDBLOCK) return resumeWrite();
      return fail(code);
    }
  }

  void fail(int code) {
    auto error = posixError(code);
    terminate(error, NetworkConnectionState::failed);
  }

  void terminate(std::error_code error, NetworkConnectionState state) {
    // The first ending wins; a later cancel or error cannot change the state or complete anything
    // twice.
    if (stopped) return;
    stopped = true;
    setState(state, error);
    if (reading) {
      auto read = std::move(*reading);
      reading.reset();
      std::optional<Bytes> data;
      // Bytes that fell short of the minimum are still handed over; with none, the completion gets
      // no data at all.
      if (!read.bytes.empty()) data = std::move(read.bytes);
      deliver([done = std::move(read.done), data = std::move(data), error]() mutable {
        done(std::move(data), true, error);
      });
    }
    // Unsent data must not look delivered, so an ending without an error still fails the waiting
    // writes with ECANCELED. The pending read gets the empty error instead.
    auto writeError = error ? error : posixError(ECANCELED);
    for (auto& write : writes) {
      deliver([done = std::move(write.done), writeError] { done(writeError); });
    }
    writes.clear();
    queuedBytes = 0;
    {
      std::lock_guard guard(lock);
      // Releases whatever the handler captured, which could include the stream itself. The last
      // state change is not lost, because setState() has already queued its own copy.
      handler = nullptr;
    }
    if (sources) {
      stopSources(sources, strand);
    } else {
      descriptor->letGo();
    }
  }
};

std::expected<std::shared_ptr<ActiveOpenTCPStream>, TCPPunchError> ActiveOpenTCPStream::make(
    std::uint16_t localPort, TCPPunchCandidate peer) {
  // Port 0 would let the kernel pick any port, and the peer could not know which.
  if (localPort == 0) return std::unexpected(TCPPunchError::invalidConfiguration);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(TCPPunchError::network);
  auto descriptor = std::make_shared<OwnedTCPDescriptor>(fd);  // closes on every early return

  const int on = 1;
  auto set = [&](int level, int name) { return ::setsockopt(fd, level, name, &on, sizeof on) == 0; };
  // Both reuse options: the punch binds the local port its NAT mapping was observed on.
  if (!set(SOL_SOCKET, SO_REUSEADDR) || !set(SOL_SOCKET, SO_REUSEPORT) || !set(IPPROTO_TCP, TCP_NODELAY) ||
      !set(SOL_SOCKET, SO_KEEPALIVE)) {
    return std::unexpected(TCPPunchError::network);
  }
  // The existing flags are read first so that adding O_NONBLOCK keeps them. Without it, connect,
  // recv and send would block the queue.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(TCPPunchError::network);

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(localPort);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return std::unexpected(TCPPunchError::network);
  }
  auto impl = std::make_shared<Impl>(std::move(descriptor), std::move(peer), localPort);
  return std::shared_ptr<ActiveOpenTCPStream>(new ActiveOpenTCPStream(std::move(impl)));
}

ActiveOpenTCPStream::ActiveOpenTCPStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Calls already queued share impl and still run after this; the last one to finish destroys it. A
// pending wait does not hold it.
ActiveOpenTCPStream::~ActiveOpenTCPStream() = default;

const TCPPunchCandidate& ActiveOpenTCPStream::peer() const { return impl_->peer; }
std::uint16_t ActiveOpenTCPStream::localPort() const { return impl_->localPort; }

void ActiveOpenTCPStream::start(std::optional<DispatchQueue> callbackQueue) {
  impl_->queue.async([impl = impl_, callbackQueue = std::move(callbackQueue)]() mutable {
    impl->start(std::move(callbackQueue));
  });
}

NetworkConnectionState ActiveOpenTCPStream::state() const { return impl_->currentPhase(); }

void ActiveOpenTCPStream::setStateHandler(StateHandler handler) {
  // Takes effect at once on the caller's thread instead of going through the queue. A change
  // already queued still reaches the handler that was set when it happened.
  std::lock_guard guard(impl_->lock);
  impl_->handler = std::move(handler);
}

void ActiveOpenTCPStream::receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) {
  impl_->queue.async([impl = impl_, minimum, maximum, completion = std::move(completion)]() mutable {
    impl->receive(minimum, maximum, std::move(completion));
  });
}

void ActiveOpenTCPStream::send(Bytes bytes, SendCompletion completion) {
  impl_->queue.async([impl = impl_, bytes = std::move(bytes), completion = std::move(completion)]() mutable {
    impl->send(std::move(bytes), std::move(completion));
  });
}

void ActiveOpenTCPStream::cancel() {
  // Takes its turn behind calls queued earlier, and also works before start(), when there are no
  // sources to stop.
  impl_->queue.async([impl = impl_] { impl->terminate({}, NetworkConnectionState::cancelled); });
}

// Weak, so a caller can see whether the descriptor is still held without keeping it open.
std::weak_ptr<const OwnedTCPDescriptor> ActiveOpenTCPStream::descriptor() const { return impl_->descriptor; }

}  // namespace velmora
