/*
 * Runs a TLS server that plays the receiving end of a media stream and records what arrives. A
 * connection first sends one line of JSON, which may get a configured answer, and then
 * length-prefixed frames that are opened with the cipher if one is set, decoded and counted.
 * Sockets and the current link are handled on one I/O thread, and public methods hand their work
 * to it. The record and cipher are shared with test threads under a mutex, and waitUntil() sleeps
 * until the record meets a condition.
 */
#include "Support/FakeMediaBridge.hpp"

#include <asio/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "KeloMacCore/Media/AppleVideoDecoder.hpp"
#include "KeloMacCore/Wire/WebE2ECipher.hpp"
#include "Support/TestIoThread.hpp"

namespace velmora::testing {

using asio::ip::tcp;

namespace {

// One connection. The handlers hold it by shared pointer, so it outlives its replacement until
// they have finished. The stream keeps a reference to socket, which must therefore be declared
// before it. Each connection has its own decoder, so no picture state carries over from the last.
struct Link {
  Link(asio::io_context& io, asio::ssl::context& tls) : socket(io), stream(socket, tls) {}
  tcp::socket socket;
  asio::ssl::stream<tcp::socket&> stream;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65'536);
  // Received bytes not yet used, which may end in the middle of a line or frame.
  Bytes inbox;
  bool hello = false;
  std::deque<Bytes> outbox;
  bool writing = false;
  bool closed = false;
  AppleVideoDecoder decoder;
};

}  // namespace

struct FakeMediaBridge::State {
  TestIoThread thread;  // first: destroyed last
  tcp::acceptor acceptor{thread.io};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  Options options;
  std::shared_ptr<Link> link;  // the thread only

  // Guards record and cipher, the two members that test threads also reach.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Record record;
  std::shared_ptr<WebE2ECipher> cipher;

  template <typename Change>
  void update(Change change) {
    {
      std::lock_guard guard(mutex);
      change(record);
    }
    changed.notify_all();
  }

  // Returns a shared copy, so opening or sealing runs without the lock and setCipher() can swap
  // the cipher meanwhile.
  std::shared_ptr<WebE2ECipher> currentCipher() const {
    std::lock_guard guard(mutex);
    return cipher;
  }

  void accept() {
    auto next = std::make_shared<Link>(thread.io, tls);
    acceptor.async_accept(next->socket, [this, next](std::error_code error) {
      // Closing the acceptor ends up here, and returning without another accept() stops the loop.
      if (error) return;
      // A newer connection replaces the older one. The old link is ended while it is still the
      // current one, so the record shows closed until the new handshake succeeds.
      if (link) end(link);
      link = next;
      next->stream.async_handshake(asio::ssl::stream_base::server, [this, next](std::error_code failed) {
        if (failed) return end(next);
        // Null when the client sent no server name; the record then holds an empty string.
        const char* name = SSL_get_servername(next->stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        update([&](Record& r) {
          ++r.connections;
          r.serverName = name ? name : "";
          r.closed = false;
        });
        read(next);
      });
      accept();
    });
  }

  void read(const std::shared_ptr<Link>& l) {
    if (l->closed) return;
    l->stream.async_read_some(asio::buffer(l->buffer), [this, l](std::error_code error, std::size_t count) {
      // Handles the bytes before the error, as a read may deliver both.
      if (count > 0) {
        l->inbox.insert(l->inbox.end(), l->buffer.begin(), l->buffer.begin() + static_cast<std::ptrdiff_t>(count));
        process(l);
      }
      if (error) return end(l);
      read(l);
    });
  }

  void process(const std::shared_ptr<Link>& l) {
    if (!l->hello) {
      const auto newline = std::find(l->inbox.begin(), l->inbox.end(), std::uint8_t{'\n'});
      if (newline == l->inbox.end()) return;
      std::string line(l->inbox.begin(), newline);
      l->inbox.erase(l->inbox.begin(), newline + 1);
      // Set once per connection; whatever follows the line feed is already frame data and goes
      // through the loop below in the same call.
      l->hello = true;
      auto parsed = JSONValue::parse(line);
      update([&](Record& r) {
        r.helloText = line;
        if (parsed) r.hello = *parsed;
      });
      if (options.answer) answer(l);
    }
    // The prefix is big-endian and does not count itself: 00 00 01 02 announces 258 bytes, so 262
    // must be present. A shorter inbox waits for the next read.
    while (l->inbox.size() >= 4) {
      const std::size_t length = (std::size_t{l->inbox[0]} << 24) | (std::size_t{l->inbox[1]} << 16) |
                                 (std::size_t{l->inbox[2]} << 8) | std::size_t{l->inbox[3]};
      if (l->inbox.size() < length + 4) return;
      Bytes payload(l->inbox.begin() + 4, l->inbox.begin() + 4 + static_cast<std::ptrdiff_t>(length));
      l->inbox.erase(l->inbox.begin(), l->inbox.begin() + 4 + static_cast<std::ptrdiff_t>(length));
      frame(l, std::move(payload));
    }
  }

  // Splits the answer to exercise a client's reassembly: 10 bytes in pieces of 4 go out as 4, 4
  // and 2. The bytes of afterAnswer join the last piece, so they reach the stream in the same
  // write. An empty answer sends nothing at all.
  void answer(const std::shared_ptr<Link>& l) {
    Bytes bytes(options.answer->begin(), options.answer->end());
    const std::size_t piece = options.answerPiece ? options.answerPiece : bytes.size();
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      Bytes part(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + piece)));
      if (at + piece >= bytes.size()) part.insert(part.end(), options.afterAnswer.begin(), options.afterAnswer.end());
      write(l, std::move(part));
    }
  }

  void frame(const std::shared_ptr<Link>& l, Bytes payload) {
    if (auto c = currentCipher()) {
      auto opened = c->open(payload);
      if (!opened) return update([](Record& r) { ++r.frames, ++r.unopened; });
      payload = std::move(*opened);
    }
    // One flag byte, eight timestamp bytes and at least one byte of video. Shorter payloads count
    // as unopened, just like those the cipher refuses.
    if (payload.size() < 10) return update([](Record& r) { ++r.frames, ++r.unopened; });
    PSCVideoAccessUnit unit;
    unit.keyframe = payload[0] == 1;
    // Big-endian, most significant byte first: a final 01 00 after zeros gives 256.
    for (int i = 1; i <= 8; ++i) unit.captureTimestamp = unit.captureTimestamp << 8 | payload[static_cast<std::size_t>(i)];
    unit.annexB.assign(payload.begin() + 9, payload.end());
    auto decoded = l->decoder.decode(unit, static_cast<std::int64_t>(unit.captureTimestamp));
    std::optional<ApplePixelBuffer> picture;
    // A frame may yield no picture, and it is still counted. Of several, only the last is
    // converted and kept, though all are added to pictures. This work happens before update() so
    // the mutex is not held during decoding.
    if (decoded && !decoded->empty()) {
      const auto& p = decoded->back().pixelBuffer;
      picture = p.converted(ApplePixelFormat::bgra, p.width(), p.height());
    }
    const std::size_t count = decoded ? decoded->size() : 0;
    update([&](Record& r) {
      ++r.frames;
      if (unit.keyframe) ++r.keyframes;
      r.pictures += count;
      if (picture) r.lastPicture = std::move(picture);
    });
  }

  void write(const std::shared_ptr<Link>& l, Bytes bytes) {
    if (l->closed) return;
    l->outbox.push_back(std::move(bytes));
    flush(l);
  }

  void flush(const std::shared_ptr<Link>& l) {
    // Asio allows only one write at a time on a TLS stream, so later messages wait in the outbox.
    // The front entry must stay there until its write completes, because the buffer refers to its
    // memory.
    if (l->writing || l->outbox.empty() || l->closed) return;
    l->writing = true;
    asio::async_write(l->stream, asio::buffer(l->outbox.front()), [this, l](std::error_code error, std::size_t) {
      l->writing = false;
      l->outbox.pop_front();
      if (error) return end(l);
      flush(l);
    });
  }

  // May be reached several times for one link, as closing the socket makes its pending operations
  // fail and their handlers call this again; the flag makes the repeats do nothing.
  void end(const std::shared_ptr<Link>& l) {
    if (l->closed) return;
    l->closed = true;
    std::error_code ignored;
    l->socket.shutdown(tcp::socket::shutdown_both, ignored);
    l->socket.close(ignored);
    if (l == link) update([](Record& r) { r.closed = true; });
  }
};

FakeMediaBridge::FakeMediaBridge(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->tls.use_certificate_chain(asio::buffer(state_->options.tls.chainPEM));
  state_->tls.use_private_key(asio::buffer(state_->options.tls.privateKeyPEM), asio::ssl::context::pem);
  // Port 0 lets the system choose a free port, which port() reports.
  const tcp::endpoint local(asio::ip::make_address(state_->options.listenAddress), 0);
  state_->acceptor.open(local.protocol());
  state_->acceptor.bind(local);
  state_->acceptor.listen();
  state_->thread.sync([state = state_.get()] { state->accept(); });
}

// Closes the acceptor and link on the I/O thread and then stops it, since pending handlers refer
// to the state by plain pointer.
FakeMediaBridge::~FakeMediaBridge() {
  state_->thread.sync([state = state_.get()] {
    std::error_code ignored;
    state->acceptor.close(ignored);
    if (state->link) state->end(state->link);
  });
  state_->thread.stop();
}

std::uint16_t FakeMediaBridge::port() const { return state_->acceptor.local_endpoint().port(); }

// Applies to both directions from the next frame on; a null pointer switches back to plain
// payloads.
void FakeMediaBridge::setCipher(std::shared_ptr<WebE2ECipher> cipher) {
  std::lock_guard guard(state_->mutex);
  state_->cipher = std::move(cipher);
}

void FakeMediaBridge::sendMessage(const Bytes& message) {
  Bytes payload = message;
  if (auto c = state_->currentCipher()) {
    auto sealed = c->seal(message);
    if (!sealed) {
      ADD_FAILURE() << "the browser's cipher did not seal";
      return;
    }
    payload = std::move(*sealed);
  }
  Bytes bytes;
  // The length is that of the sealed payload, most significant byte first: 300 bytes give 00 00 01
  // 2C.
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(payload.size() >> shift));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  sendRaw(std::move(bytes));
}

// Adds neither prefix nor encryption, so a test can send malformed or partial frames. Without a
// connection the bytes are dropped.
void FakeMediaBridge::sendRaw(Bytes bytes) {
  state_->thread.sync([state = state_.get(), bytes = std::move(bytes)]() mutable {
    if (state->link) state->write(state->link, std::move(bytes));
  });
}

// Ends just the current connection; the acceptor stays open for a reconnect.
void FakeMediaBridge::close() {
  state_->thread.sync([state = state_.get()] {
    if (state->link) state->end(state->link);
  });
}

FakeMediaBridge::Record FakeMediaBridge::record() const {
  std::lock_guard guard(state_->mutex);
  return state_->record;
}

bool FakeMediaBridge::waitUntil(const std::function<bool(const Record&)>& condition,
                                std::chrono::milliseconds wait) const {
  std::unique_lock guard(state_->mutex);
  // Checks the condition at once and after each update, and returns its last result on timeout. It
  // runs with the mutex held, so it must use the record it is given and not call record(), which
  // would lock again.
  return state_->changed.wait_for(guard, wait, [&] { return condition(state_->record); });
}

}  // namespace velmora::testing
