/*
 * Plays a media host on a TCP socket from one background thread. The constructor listens and
 * starts run, which accepts a connection, lets serve handle it and closes it before accepting the
 * next. serve goes through ticket authentication, the optional end-to-end handshake and then the
 * message loop, while the test's thread sends, waits and reads counters. Both sides meet in State,
 * where one mutex covers the connection, the cipher and the records, and one condition variable
 * announces changes.
 */
#include "Support/ScriptedPSCHost.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <utility>
#include <thread>

#include "KeloMacCore/Wire/PSCE2EHandshake.hpp"
#include "KeloMacCore/Wire/PSCE2EStreamDecoder.hpp"
#include "KeloMacCore/Wire/PSCSocketHostAuth.hpp"
#include "KeloMacCore/Wire/PSCTCPAead.hpp"
#include "KeloMacCore/Wire/PSCTCPStreamDecoder.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"

namespace velmora::testing {

// The groups add up to 28 bytes: 4 ahead of the session, 4 for the session, 8 for the size, 4 from
// the codec on, and 8 for the size again.
Bytes welcomeBody(std::uint32_t sessionID, int width, int height, std::uint8_t codec) {
  ByteWriter writer;
  writer.u8(2);
  writer.u8(1);
  writer.u16(0);
  writer.u32(sessionID);
  writer.u32(static_cast<std::uint32_t>(width));
  writer.u32(static_cast<std::uint32_t>(height));
  writer.u8(codec);
  writer.u8(0);
  writer.u16(0);
  writer.u32(static_cast<std::uint32_t>(width));
  writer.u32(static_cast<std::uint32_t>(height));
  return writer.take();
}

struct ScriptedPSCHost::State {
  Script script;
  std::optional<PSCSocketHostAuth> ticket;
  int listener = -1;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Stays at -1 while no viewer is being served, which is how the senders know to return false.
  int connection = -1;
  std::shared_ptr<PSCTCPAead> cipher;
  // Set once authentication and handshake are over, and cleared by the next accept rather than by
  // the close.
  bool streaming = false;
  bool stopping = false;
  std::vector<PSCTCPMessage> messages;
  std::size_t connections = 0;
  std::size_t closed = 0;
  std::size_t failures = 0;

  // send may take only part of the buffer: if 60 of 100 bytes go out, the next round sends 40 from
  // offset 60. MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising
  // SIGPIPE, which would end the test process.
  bool writeAll(int fd, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads at least one byte; empty at the end of the stream.
  static Bytes readSome(int fd) {
    Bytes buffer(65536);
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // A receive error looks the same to callers as a closed connection.
    if (n <= 0) return {};
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  // Whatever arrives beyond count stays in extra for the next step. With count 10, 4 bytes in
  // extra and a chunk of 9, out gets 10 bytes and extra keeps 3. If the stream ends first, out is
  // left untouched.
  bool readExactly(int fd, std::size_t count, Bytes& out, Bytes& extra) {
    while (extra.size() < count) {
      Bytes more = readSome(fd);
      if (more.empty()) return false;
      extra.insert(extra.end(), more.begin(), more.end());
    }
    out.assign(extra.begin(), extra.begin() + static_cast<std::ptrdiff_t>(count));
    extra.erase(extra.begin(), extra.begin() + static_cast<std::ptrdiff_t>(count));
    return true;
  }

  // Takes the mutex itself, so it must be called without it.
  void failed() {
    std::lock_guard lock(mutex);
    ++failures;
  }

  bool sendMessage(std::uint8_t type, std::uint8_t channel, Bytes body, std::uint16_t flags) {
    return sendMessage(PSCTCPMessage{type, channel, flags, 0, std::move(body)});
  }
  // Sealing and writing share one lock, so frames from the test's thread and from serve reach the
  // socket whole and in the order they were sealed.
  bool sendMessage(PSCTCPMessage message) {
    std::lock_guard lock(mutex);
    if (connection < 0) return false;
    auto wire = PSCTCPWire::encode(message);
    if (!wire) return false;
    Bytes bytes = std::move(*wire);
    if (cipher) {
      auto sealed = cipher->seal(bytes);
      if (!sealed) return false;
      bytes = std::move(*sealed);
    }
    return writeAll(connection, bytes);
  }

  void serve(int fd) {
    Bytes extra;
    // Input is drained and dropped, not recorded, which keeps the connection open until the viewer
    // ends it or it is shut down.
    if (script.silent) {
      while (!readSome(fd).empty()) {
      }
      return;
    }
    if (script.authenticate) {
      auto challenge = ticket->challenge();
      Bytes response;
      if (!challenge || !writeAll(fd, *challenge) ||
          !readExactly(fd, PSCSocketHostAuth::responseSize, response, extra)) {
        // A connection lost at this stage is not counted as a failure; a response the ticket
        // rejects is.
        return;
      }
      auto proof = ticket->consume(response, *challenge);
      if (!proof) return failed();
      if (!writeAll(fd, *proof)) return;
    }
    std::optional<PSCE2EStreamDecoder> sealedStream;
    // A fixed root wins; rootFrom is asked once per connection and only when root is empty. If
    // both give nothing, the messages travel unsealed.
    const std::string root = script.root.empty() && script.rootFrom ? script.rootFrom() : script.root;
    if (!root.empty()) {
      auto handshake = PSCE2EHandshake::create(root, true);
      auto hello = handshake ? handshake->start() : std::unexpected(SessionE2EError::encoding);
      if (!hello || !writeAll(fd, *hello)) return failed();
      for (;;) {
        // Bytes already read along with the previous step come first. Going straight to the socket
        // could wait forever for data that is already here. The exchange empties extra, so the
        // next round does read the socket.
        Bytes chunk = extra.empty() ? readSome(fd) : std::exchange(extra, Bytes());
        if (chunk.empty()) return failed();
        auto actions = handshake->append(chunk);
        if (!actions) return failed();
        bool done = false;
        for (auto& action : *actions) {
          if (auto* send = std::get_if<PSCE2EHandshake::Send>(&action)) {
            if (!writeAll(fd, send->bytes)) return;
          } else {
            auto& established = std::get<PSCE2EHandshake::Established>(action);
            std::lock_guard lock(mutex);
            cipher = established.cipher;
            // The viewer may send sealed frames right behind its last handshake bytes; they become
            // the first input of the message loop.
            extra = std::move(established.remainder);
            done = true;
          }
        }
        if (done) break;
      }
      sealedStream.emplace(cipher);
    }
    {
      std::lock_guard lock(mutex);
      // Raised only after the cipher is in place, so a test released by waitUntilStreaming sends
      // sealed frames when a handshake was run.
      streaming = true;
      changed.notify_all();
    }
    // Incoming bytes pass two layers: sealedStream opens the sealed frames, then this decoder
    // splits the plain bytes into messages. Both live outside the loop because a read can end in
    // the middle of a frame.
    PSCTCPStreamDecoder decoder;
    for (;;) {
      Bytes chunk = extra.empty() ? readSome(fd) : std::exchange(extra, Bytes());
      if (chunk.empty()) return;
      Bytes plain = chunk;
      if (sealedStream) {
        auto opened = sealedStream->append(chunk);
        if (!opened) return failed();
        plain = std::move(*opened);
      }
      auto decoded = decoder.append(plain);
      if (!decoded) return failed();
      for (auto& message : *decoded) {
        const bool hello = message.type == PSCMessageType::hello;
        {
          // The lock is released before onMessage and the welcome, since sendMessage takes the
          // same non-recursive mutex. Recording comes first, so onMessage already finds the
          // message in received(). Anything it sends goes out ahead of the welcome.
          std::lock_guard lock(mutex);
          messages.push_back(message);
          changed.notify_all();
        }
        if (script.onMessage) script.onMessage(message);
        if (hello && script.answerHello) {
          sendMessage(PSCMessageType::welcome, PSCChannel::control,
                      welcomeBody(script.sessionID, script.width, script.height, script.codec), 0);
        }
      }
    }
  }

  void run() {
    for (;;) {
      int fd = ::accept(listener, nullptr, nullptr);
      // The destructor shuts the listener down to make accept fail, which ends the thread.
      if (fd < 0) return;
      {
        std::lock_guard lock(mutex);
        // Catches a viewer accepted while the destructor runs. The destructor saw no connection to
        // shut down then, so serving this one could block the join.
        if (stopping) {
          ::close(fd);
          return;
        }
        connection = fd;
        // Cipher and streaming belong to one connection; messages and the counters go on
        // accumulating over all of them.
        cipher.reset();
        streaming = false;
        ++connections;
        changed.notify_all();
      }
      serve(fd);
      // Closing and resetting under one lock keeps a sender from writing to a descriptor number
      // the system has already given to something else.
      std::lock_guard lock(mutex);
      ::close(fd);
      connection = -1;
      ++closed;
      changed.notify_all();
    }
  }
};

ScriptedPSCHost::Script ScriptedPSCHost::forSession(std::uint32_t sessionID, std::uint32_t viewer, std::uint32_t host) {
  Script script;
  script.sessionID = sessionID;
  script.viewer = viewer;
  script.host = host;
  script.rootFrom = [sessionID] { return std::string(asText(SessionE2EStore::shared().secret(sessionID, true))); };
  script.width = 320;
  script.height = 240;
  return script;
}

ScriptedPSCHost::Script ScriptedPSCHost::forAcknowledgement(const JSONValue::Object& ack) {
  const auto code = [&ack](const char* key) { return static_cast<std::uint32_t>(*ack.at(key).asInteger()); };
  // The host sends the acknowledgement, so its destination is the viewer and its source is the
  // host. All three keys must be present and hold integers.
  return forSession(code("sessionId"), code("destUniqueId"), code("srcUniqueId"));
}

ScriptedPSCHost::ScriptedPSCHost(Script script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  if (state_->script.authenticate) {
    auto ticket = PSCSocketHostAuth::create(state_->script.sessionID, state_->script.viewer, state_->script.host,
                                            std::chrono::seconds(30));
    if (ticket) state_->ticket.emplace(std::move(*ticket));
  }
  state_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(state_->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, state_->script.address.c_str(), &address.sin_addr);
  address.sin_port = htons(state_->script.port);
  ::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(state_->listener, 8);
  // With port 0 the system picks a free port, so the real number is read back from the socket.
  socklen_t size = sizeof address;
  ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &size);
  state_->port = ntohs(address.sin_port);
  // Started last, because the thread uses the ticket and the listener without taking the lock.
  state_->thread = std::thread([state = state_] { state->run(); });
}

// Setting stopping and shutting down the connection under one lock covers a viewer accepted before
// or after it. The listener is closed only after the join, so the thread never uses a closed
// descriptor.
ScriptedPSCHost::~ScriptedPSCHost() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    if (state_->connection >= 0) ::shutdown(state_->connection, SHUT_RDWR);
  }
  ::shutdown(state_->listener, SHUT_RDWR);
  state_->thread.join();
  ::close(state_->listener);
}

std::uint16_t ScriptedPSCHost::port() const { return state_->port; }

JSONValue ScriptedPSCHost::tcpAuth() const {
  return state_->ticket ? state_->ticket->acknowledgement().value_or(JSONValue()) : JSONValue();
}

bool ScriptedPSCHost::send(std::uint8_t type, std::uint8_t channel, Bytes body, std::uint16_t flags) {
  return state_->sendMessage(type, channel, std::move(body), flags);
}

bool ScriptedPSCHost::send(PSCTCPMessage message) { return state_->sendMessage(std::move(message)); }

// The bytes go out neither encoded nor sealed, even when a cipher is established.
bool ScriptedPSCHost::sendRaw(const Bytes& bytes) {
  std::lock_guard lock(state_->mutex);
  return state_->connection >= 0 && state_->writeAll(state_->connection, bytes);
}

// Only shuts the socket down; serve then reads the end of the stream and run closes the
// descriptor.
void ScriptedPSCHost::closeConnection() {
  std::lock_guard lock(state_->mutex);
  if (state_->connection >= 0) ::shutdown(state_->connection, SHUT_RDWR);
}

std::vector<PSCTCPMessage> ScriptedPSCHost::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

bool ScriptedPSCHost::waitForMessages(std::size_t count) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return state_->messages.size() >= count; });
}

bool ScriptedPSCHost::waitUntilStreaming() const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return state_->streaming; });
}

// run raises closed only after serve has returned, so the messages of that connection are already
// recorded.
bool ScriptedPSCHost::waitUntilClosed(std::size_t count) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->closed >= count; });
}

std::size_t ScriptedPSCHost::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::size_t ScriptedPSCHost::failures() const {
  std::lock_guard lock(state_->mutex);
  return state_->failures;
}

}  // namespace velmora::testing
