/*
 * Carries the transport's messages over two kinds of connection: an accepted socket driven
 * directly, and an already connected stream that calls are forwarded to. The accepted socket holds
 * one pending read and a queue of writes. Both loops try the socket first, wait for readiness when
 * it would block, and then go on from the progress they stored. That state changes only on the
 * strand, and results are posted to it, so a caller's callback does not run inside the loop that
 * produced its result.
 */
#include "KeloMacCore/Host/HostTransportSockets.hpp"

#include <algorithm>
#include <utility>

#include "KeloMacCore/Platform/SocketNow.hpp"
#include "KeloMacCore/Routes/AppleTCPStream.hpp"

namespace velmora {

HostTCPStream::HostTCPStream(asio::ip::tcp::socket socket, DispatchStrand strand)
    : socket_(std::move(socket)), strand_(std::move(strand)) {}

void HostTCPStream::start(StateHandler handler) {
  asio::dispatch(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
    if (self->cancelled_) return;
    // Kept in the member instead of the posted work, so that clearStateHandler() or cancel() can
    // still withdraw it before that turn comes.
    self->handler_ = std::move(handler);
    // Accepted sockets are connected already; report it on a fresh turn.
    asio::post(self->strand_, [self] {
      auto handler = std::exchange(self->handler_, nullptr);
      if (handler) handler(!self->cancelled_ && self->socket_.is_open());
    });
  });
}

void HostTCPStream::clearStateHandler() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->handler_ = nullptr; });
}

bool HostTCPStream::ready() const { return !cancelled_ && socket_.is_open(); }

namespace {

// A read asks for the rest of its message and for this much beyond it.
constexpr std::size_t readAhead = 65'536;

}  // namespace

// Reads and writes go to the socket at once, and wait for the reactor only when it has nothing
// to give or no room; completions are reported on a fresh turn of the strand.
void HostTCPStream::receive(std::size_t count, Received done) {
  asio::dispatch(strand_, [self = shared_from_this(), count, done = std::move(done)]() mutable {
    if (self->reading_) {
      // One read at a time: a second would take the first one's bytes.
      asio::post(self->strand_, [done = std::move(done)] { done(std::nullopt); });
      return;
    }
    self->reading_ = Reading{Bytes(count), 0, std::move(done)};
    self->readOn();
  });
}

void HostTCPStream::readOn() {
  auto& reading = *reading_;
  // Bytes left over from an earlier read go first, to keep the stream in order. With 10 ahead and
  // a message of 4, this takes 4, leaves 6 and the socket is not touched.
  const std::size_t buffered = std::min(aheadEnd_ - aheadAt_, reading.bytes.size() - reading.filled);
  std::copy_n(ahead_.begin() + static_cast<std::ptrdiff_t>(aheadAt_), buffered,
              reading.bytes.begin() + static_cast<std::ptrdiff_t>(reading.filled));
  reading.filled += buffered;
  aheadAt_ += buffered;
  while (reading.filled < reading.bytes.size()) {
    // Nothing is ahead here: the message took all of it.
    if (cancelled_ || !socket_.is_open()) return finishRead(false);
    ahead_.resize(readAhead);
    aheadAt_ = aheadEnd_ = 0;
    const std::size_t wanted = reading.bytes.size() - reading.filled;
    // The rest of the message is filled first and only the surplus lands in ahead_. If 100 bytes
    // are wanted and 130 arrive, filled grows by 100 and aheadEnd_ becomes 30.
    const iovec into[] = {{reading.bytes.data() + reading.filled, wanted}, {ahead_.data(), ahead_.size()}};
    const SocketNow now = SocketNow::receive(socket_.native_handle(), into);
    if (now.failed()) return finishRead(false);
    if (now.wouldWait) {
      // The handler holds the stream alive while it waits. The bytes read so far stay in reading_,
      // so a message that arrives in parts is completed in place.
      socket_.async_wait(asio::socket_base::wait_read,
                         asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& error) {
                           if (!self->reading_) return;
                           if (error) return self->finishRead(false);
                           self->readOn();
                         }));
      return;
    }
    reading.filled += std::min(now.count, wanted);
    aheadEnd_ = now.count > wanted ? now.count - wanted : 0;
  }
  finishRead(true);
}

void HostTCPStream::finishRead(bool read) {
  // Emptying reading_ before the completion is posted lets that completion ask for the next
  // message. It also ends the reference readOn() holds, which is why readOn() returns straight
  // after this call.
  auto finished = std::exchange(reading_, std::nullopt);
  asio::post(strand_, [finished = std::move(*finished), read]() mutable {
    finished.done(read ? std::optional<Bytes>(std::move(finished.bytes)) : std::nullopt);
  });
}

void HostTCPStream::send(Bytes bytes, std::function<void(bool)> done) {
  asio::dispatch(strand_, [self = shared_from_this(), bytes = std::move(bytes), done = std::move(done)]() mutable {
    self->writes_.push_back(Writing{std::move(bytes), 0, std::move(done)});
    // Only a write that finds the queue empty starts the loop. Later ones wait for finishWrite()
    // to reach them, so messages never interleave on the socket.
    if (self->writes_.size() == 1) self->writeOn();
  });
}

void HostTCPStream::writeOn() {
  // The reference survives sends that arrive meanwhile, because push_back on a deque leaves
  // references to its elements valid.
  auto& writing = writes_.front();
  while (writing.written < writing.bytes.size()) {
    if (cancelled_ || !socket_.is_open()) return finishWrite(false);
    const SocketNow now =
        SocketNow::send(socket_.native_handle(), std::span(writing.bytes).subspan(writing.written));
    if (now.failed()) return finishWrite(false);
    if (now.wouldWait) {
      socket_.async_wait(asio::socket_base::wait_write,
                         asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& error) {
                           if (self->writes_.empty()) return;
                           if (error) return self->finishWrite(false);
                           self->writeOn();
                         }));
      return;
    }
    // The socket may take only part of the bytes; the next round sends from this offset.
    writing.written += now.count;
  }
  finishWrite(true);
}

void HostTCPStream::finishWrite(bool written) {
  auto finished = std::move(writes_.front());
  // The entry leaves the queue before the next write starts, since writeOn() works on the front.
  // After a cancel, each queued write fails here in turn, and the completions keep the order of
  // the sends.
  writes_.pop_front();
  asio::post(strand_, [done = std::move(finished.done), written] { done(written); });
  if (!writes_.empty()) writeOn();
}

void HostTCPStream::cancel() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    // Set before the close, so that loops entered later stop at their check. Closing ends a
    // pending wait with an error, and that path reports the unfinished read or write as failed.
    self->cancelled_ = true;
    self->handler_ = nullptr;
    std::error_code ignored;
    self->socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    self->socket_.close(ignored);
  });
}

PunchedHostStream::PunchedHostStream(std::shared_ptr<AppleTCPStream> stream) : stream_(std::move(stream)) {}

void PunchedHostStream::start(StateHandler handler) {
  // Runs the handler at once on the caller's thread, and does not keep it.
  if (handler) handler(ready());
}

void PunchedHostStream::clearStateHandler() { stream_->setStateHandler(nullptr); }

bool PunchedHostStream::ready() const { return stream_->state() == NetworkConnectionState::ready; }

namespace {

// One receive takes at most a connection's largest read; larger counts take several.
void receiveMore(const std::shared_ptr<AppleTCPStream>& stream, std::size_t count, std::shared_ptr<Bytes> gathered,
                 PSCHostStream::Received done) {
  // If the largest read were 100, a count of 250 would be gathered as 100, 100 and 50.
  std::size_t piece = std::min(count - gathered->size(), NetworkConnection::maxReceive);
  // Minimum and maximum are both the piece, so a completion with any other size fails the whole
  // message. The stream is captured weakly, so a waiting completion does not itself keep it alive.
  stream->receive(piece, piece,
                  [weak = std::weak_ptr<AppleTCPStream>(stream), count, gathered, piece,
                   done = std::move(done)](std::optional<Bytes> bytes, bool, std::error_code error) mutable {
                    if (error || !bytes || bytes->size() != piece) return done(std::nullopt);
                    gathered->insert(gathered->end(), bytes->begin(), bytes->end());
                    if (gathered->size() == count) return done(std::move(*gathered));
                    auto stream = weak.lock();
                    if (!stream) return done(std::nullopt);
                    receiveMore(stream, count, std::move(gathered), std::move(done));
                  });
}

}  // namespace

void PunchedHostStream::receive(std::size_t count, Received done) {
  // Shared by the successive receives, which append to it until the count is reached.
  auto gathered = std::make_shared<Bytes>();
  gathered->reserve(count);
  receiveMore(stream_, count, std::move(gathered), std::move(done));
}

void PunchedHostStream::send(Bytes bytes, std::function<void(bool)> done) {
  stream_->send(std::move(bytes), [done = std::move(done)](std::error_code error) {
    if (done) done(!error);
  });
}

void PunchedHostStream::cancel() { stream_->cancel(); }

void HostListener::close(const std::shared_ptr<HostListener>& listener) {
  // The captured pointer keeps the acceptor alive until the close has run on its strand.
  asio::dispatch(listener->strand, [listener] {
    std::error_code ignored;
    listener->acceptor.close(ignored);
  });
}

}  // namespace velmora
