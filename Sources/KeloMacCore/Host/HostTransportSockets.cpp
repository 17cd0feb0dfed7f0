#include "KeloMacCore/Host/HostTransportSockets.hpp"

#include <algorithm>
#include <utility>

#include "KeloMacCore/Routes/AppleTCPStream.hpp"

namespace velmora {

HostTCPStream::HostTCPStream(asio::ip::tcp::socket socket, DispatchStrand strand)
    : socket_(std::move(socket)), strand_(std::move(strand)) {}

void HostTCPStream::start(StateHandler handler) {
  asio::dispatch(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
    if (self->cancelled_) return;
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

void HostTCPStream::receive(std::size_t count, Received done) {
  asio::dispatch(strand_, [self = shared_from_this(), count, done = std::move(done)]() mutable {
    auto buffer = std::make_shared<Bytes>(count);
    asio::async_read(self->socket_, asio::buffer(*buffer), asio::transfer_exactly(count),
                     asio::bind_executor(self->strand_, [self, buffer, count, done = std::move(done)](
                                                            const std::error_code& error, std::size_t read) {
                       if (error || read != count) {
                         done(std::nullopt);
                       } else {
                         done(std::move(*buffer));
                       }
                     }));
  });
}

void HostTCPStream::send(Bytes bytes, std::function<void(bool)> done) {
  // asio writes stream sockets with MSG_NOSIGNAL on Linux: a closed peer is an error, not a signal.
  asio::dispatch(strand_, [self = shared_from_this(), bytes = std::move(bytes), done = std::move(done)]() mutable {
    auto buffer = std::make_shared<Bytes>(std::move(bytes));
    asio::async_write(self->socket_, asio::buffer(*buffer),
                      asio::bind_executor(self->strand_, [self, buffer, done = std::move(done)](
                                                             const std::error_code& error, std::size_t written) {
                        done(!error && written == buffer->size());
                      }));
  });
}

void HostTCPStream::cancel() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->cancelled_ = true;
    self->handler_ = nullptr;
    std::error_code ignored;
    self->socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    self->socket_.close(ignored);
  });
}

PunchedHostStream::PunchedHostStream(std::shared_ptr<AppleTCPStream> stream) : stream_(std::move(stream)) {}

void PunchedHostStream::start(StateHandler handler) {
  if (handler) handler(ready());
}

void PunchedHostStream::clearStateHandler() { stream_->setStateHandler(nullptr); }

bool PunchedHostStream::ready() const { return stream_->state() == NetworkConnectionState::ready; }

namespace {

// One receive takes at most a connection's largest read; larger counts take several.
void receiveMore(const std::shared_ptr<AppleTCPStream>& stream, std::size_t count, std::shared_ptr<Bytes> gathered,
                 PSCHostStream::Received done) {
  std::size_t piece = std::min(count - gathered->size(), NetworkConnection::maxReceive);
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
  asio::dispatch(listener->strand, [listener] {
    std::error_code ignored;
    listener->acceptor.close(ignored);
  });
}

}  // namespace velmora
