/*
 * Drives one relay room as a chain of asynchronous steps on a single strand: resolve, connect,
 * send the registration line, read the viewer's line, send the answer, hand over the stream. Each
 * step starts the next from its completion, and every completion first checks `done`, which marks
 * the end by failure, pairing or cancel(). The connection lives in the plain socket until it is
 * connected and in `stream` afterwards, so ending it has to cover both.
 */
#include "KeloMacCore/Host/HostLineRelay.hpp"

#include <utility>

#include "KeloMacCore/Host/HostTransportSockets.hpp"
#include "KeloMacCore/Host/KeloHostLog.hpp"
#include "KeloMacCore/Platform/DispatchAsio.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"

namespace velmora {

using Failure = KeloIncomingFailure;

namespace {

void logSocketState(std::string_view state) { KeloHostLog::write("relay socket state " + std::string(state)); }

}  // namespace

// Held by the relay object and by tasks queued on the strand. Network completions keep only weak
// pointers, so an unfinished operation does not prolong its life.
struct HostLineRelay::State : std::enable_shared_from_this<State> {
  explicit State(DispatchStrand strand, Events events)
      : strand(strand), resolver(strand), socket(strand), events(std::move(events)) {}

  DispatchStrand strand;
  asio::ip::tcp::resolver resolver;
  asio::ip::tcp::socket socket;
  Events events;
  std::shared_ptr<HostTCPStream> stream;
  std::string room;
  std::string line;
  bool registered = false;
  bool done = false;

  // Setting `done` before the report makes this run once: closing the socket and cancelling the
  // stream may complete other operations, and those must not report a second failure.
  void fail(Failure failure) {
    if (done) return;
    done = true;
    if (stream) stream->cancel();
    std::error_code ignored;
    socket.close(ignored);
    if (events.onFailed) events.onFailed(failure, registered);
  }

  void connected() {
    logSocketState("ready");
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    // From here the stream owns the connection and `socket` is moved-from, so closing `socket` no
    // longer ends it; only the stream's cancel() does.
    stream = std::make_shared<HostTCPStream>(std::move(socket), strand);
    stream->send(registrationLine(room), [weak = weak_from_this()](bool sent) {
      auto self = weak.lock();
      if (!self || self->done) return;
      if (!sent) return self->fail(Failure::listenerFailed);
      self->registered = true;
      if (self->events.onRegistered) self->events.onRegistered();
      // Checked again because onRegistered may call cancel(), which can run at once on this strand
      // and reset `stream`, leaving readByte() a null pointer.
      if (!self->done) self->readByte();
    });
  }

  // One byte at a time: nothing behind the line may be taken from the socket authentication.
  void readByte() {
    stream->receive(1, [weak = weak_from_this()](std::optional<Bytes> byte) {
      auto self = weak.lock();
      if (!self || self->done) return;
      if (!byte || byte->size() != 1) return self->fail(Failure::connectionLost);
      const char c = static_cast<char>((*byte)[0]);
      if (c != '\n') {
        // A line may hold 64 characters before its newline; a 65th that is not a newline ends the
        // attempt, so a peer that never ends its line cannot grow the buffer.
        if (self->line.size() >= lineLimit) return self->fail(Failure::transportFailed);
        self->line += c;
        return self->readByte();
      }
      // The relay's text: escaped, so it cannot end the log line or write one of its own.
      KeloHostLog::write("relay line " + KeloHostLog::escaped(self->line, lineLimit));
      // The mark may stand anywhere in the line, so text before or after it is accepted.
      if (self->line.find(viewerMark) == std::string::npos) return self->fail(Failure::transportFailed);
      self->stream->send(Bytes(hostAnswer.begin(), hostAnswer.end()), [weak](bool sent) {
        auto owner = weak.lock();
        if (!owner || owner->done) return;
        if (!sent) return owner->fail(Failure::connectionLost);
        // Marked done and emptied of its stream before the callback runs, so a later cancel(), the
        // destructor's included, returns early and leaves the handed-over stream alone.
        owner->done = true;
        if (owner->events.onPaired) owner->events.onPaired(std::exchange(owner->stream, nullptr));
      });
    });
  }
};

// Host code 12 and session 345 give "12345", which registrationLine() turns into
// "Q2023N|QV_12345|0|0|F|S", with no newline at its end.
std::string HostLineRelay::roomName(std::uint32_t hostCode, std::uint32_t sessionID) {
  return std::to_string(hostCode) + std::to_string(sessionID);
}

Bytes HostLineRelay::registrationLine(std::string_view room) {
  const std::string line = "Q2023N|QV_" + std::string(room) + "|0|0|F|S";
  return Bytes(line.begin(), line.end());
}

HostLineRelay::HostLineRelay(const DispatchQueue& queue, Events events)
    : state_(std::make_shared<State>(dispatchStrand(queue), std::move(events))) {}

HostLineRelay::~HostLineRelay() { cancel(); }

void HostLineRelay::start(const HostLineRelayEndpoint& endpoint, std::string room) {
  // The task owns the state, so it may run after the relay object is gone; a cancel() that ran
  // first has set `done`, and nothing is opened.
  asio::dispatch(state_->strand, [state = state_, endpoint, room = std::move(room)]() mutable {
    if (state->done) return;
    state->room = std::move(room);
    logSocketState("preparing");
    state->resolver.async_resolve(
        asio::ip::tcp::v4(), endpoint.host, std::to_string(endpoint.port),
        asio::bind_executor(state->strand, [weak = std::weak_ptr<State>(state)](
                                               const std::error_code& error,
                                               asio::ip::tcp::resolver::results_type results) {
          auto self = weak.lock();
          if (!self || self->done) return;
          if (error) {
            logSocketState("failed(" + error.message() + ")");
            return self->fail(Failure::listenerFailed);
          }
          asio::async_connect(self->socket, results,
                              asio::bind_executor(self->strand, [weak](const std::error_code& failed,
                                                                       const asio::ip::tcp::endpoint&) {
                                auto owner = weak.lock();
                                if (!owner || owner->done) return;
                                if (failed) {
                                  logSocketState("failed(" + failed.message() + ")");
                                  return owner->fail(Failure::listenerFailed);
                                }
                                owner->connected();
                              }));
        }));
  });
}

void HostLineRelay::cancel() {
  asio::dispatch(state_->strand, [state = state_] {
    // After pairing there is no stream left and nothing to do. After a failure the stream is still
    // held, so this goes on and releases it.
    if (state->done && !state->stream) return;
    state->done = true;
    state->resolver.cancel();
    std::error_code ignored;
    state->socket.close(ignored);
    if (state->stream) state->stream->cancel();
    state->stream.reset();
  });
}

}  // namespace velmora
