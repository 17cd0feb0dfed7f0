#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "KeloMacCore/Broadcast/AppleBroadcastIPCChannel.hpp"
#include "KeloMacCore/Broadcast/AppleBroadcastMessageAuthorization.hpp"
#include "KeloMacCore/Gateway/AppleDeviceIdentity.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/Waiter.hpp"

namespace velmora {

inline void PrintTo(const AppleBroadcastIPCError& error, std::ostream* out) { *out << error.description(); }

}  // namespace velmora

namespace velmora::testing {

inline AppleDeviceIdentity broadcastTestIdentity(std::string seed = std::string(64, 'a')) {
  return AppleDeviceIdentity{"apple-9B2F6C1E-4D3A-4F7B-8C21-5E6A7B8C9D0E", std::move(seed),
                             "9b2f6c1e-4d3a-4f7b-8c21-5e6a7b8c9d0e"};
}

inline AppleBroadcastIPCKey broadcastTestKey(std::string seed = std::string(64, 'a')) {
  return AppleBroadcastIPCKey::derive(broadcastTestIdentity(std::move(seed))).value();
}

// Exactly `count` bytes from a blocking or non-blocking descriptor; nothing when they did not
// come within the hang guard.
inline std::optional<Bytes> readRaw(int fd, std::size_t count,
                                    std::chrono::milliseconds limit = std::chrono::milliseconds(kWaitLimit)) {
  Bytes out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    std::uint8_t buffer[4096];
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, count - out.size()), MSG_DONTWAIT);
    if (got == 0) return std::nullopt;
    if (got > 0) out.insert(out.end(), buffer, buffer + got);
  }
  return out;
}

inline bool writeRaw(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) {
      pollfd entry{fd, POLLOUT, 0};
      if (sent < 0 && errno != EAGAIN && errno != EINTR) return false;
      ::poll(&entry, 1, 100);
      continue;
    }
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

// One frame as it crossed the socket: the 4-byte length and what it announces.
inline std::optional<Bytes> readRawFrame(int fd) {
  auto prefix = readRaw(fd, 4);
  if (!prefix) return std::nullopt;
  const std::uint32_t length = (std::uint32_t{(*prefix)[0]} << 24) | (std::uint32_t{(*prefix)[1]} << 16) |
                               (std::uint32_t{(*prefix)[2]} << 8) | std::uint32_t{(*prefix)[3]};
  auto rest = readRaw(fd, length);
  if (!rest) return std::nullopt;
  prefix->insert(prefix->end(), rest->begin(), rest->end());
  return prefix;
}

struct SplicedChannelsOptions {
  AppleBroadcastIPCKey appKey = broadcastTestKey();
  AppleBroadcastIPCKey broadcastKey = broadcastTestKey();
  UUID owner = UUID::random().value();
  UUID run = UUID::random().value();
  std::optional<UUID> broadcastRun;  // the broadcast side's run, when it differs
  double timeout = 5;
  std::function<bool()> appAllowed = [] { return true; };
  std::function<bool()> broadcastAllowed = [] { return true; };
  int appSendBuffer = 0;  // SO_SNDBUF of the app channel's socket; 0 leaves the default
};

// An app channel and a broadcast channel joined through the test: each talks to its own socket
// pair whose other end the test holds, so the test sees every byte and decides what to pass on.
struct SplicedChannels {
  using Options = SplicedChannelsOptions;

  explicit SplicedChannels(Options options = {}) {
    int appPair[2], broadcastPair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, appPair) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, broadcastPair) != 0)
      throw std::runtime_error("socketpair failed");
    if (options.appSendBuffer > 0)
      ::setsockopt(appPair[0], SOL_SOCKET, SO_SNDBUF, &options.appSendBuffer, sizeof options.appSendBuffer);
    passLimit = std::chrono::milliseconds(static_cast<int>(options.timeout * 1000) + 500);
    appWire = appPair[1];
    broadcastWire = broadcastPair[1];
    app = AppleBroadcastIPCChannel::takingConnectedDescriptor(appPair[0], AppleBroadcastIPCChannel::Role::app,
                                                              options.owner, options.run, options.appKey,
                                                              options.timeout, options.appAllowed)
              .value();
    broadcast =
        AppleBroadcastIPCChannel::takingConnectedDescriptor(
            broadcastPair[0], AppleBroadcastIPCChannel::Role::broadcast, options.owner,
            options.broadcastRun.value_or(options.run), options.broadcastKey, options.timeout, options.broadcastAllowed)
            .value();
  }
  ~SplicedChannels() {
    if (app) app->stop();
    if (broadcast) broadcast->stop();
    ::close(appWire);
    ::close(broadcastWire);
  }

  // Runs both handshakes, passing each message on unchanged; the two outcomes.
  std::pair<AppleBroadcastIPCResult<void>, AppleBroadcastIPCResult<void>> authenticate() {
    auto appDone = std::async(std::launch::async, [this] { return app->authenticate(); });
    auto broadcastDone = std::async(std::launch::async, [this] { return broadcast->authenticate(); });
    pass(appWire, broadcastWire, AppleBroadcastIPCChannel::helloBytes);
    pass(broadcastWire, appWire, AppleBroadcastIPCChannel::responseBytes);
    pass(appWire, broadcastWire, AppleBroadcastIPCChannel::confirmationBytes);
    const auto failed = AppleBroadcastIPCResult<void>(std::unexpected(AppleBroadcastIPCError::timedOut()));
    return {within(appDone).value_or(failed), within(broadcastDone).value_or(failed)};
  }

  void pass(int from, int to, std::size_t count) {
    if (auto bytes = readRaw(from, count, passLimit)) writeRaw(to, *bytes);
  }

  std::shared_ptr<AppleBroadcastIPCChannel> app;
  std::shared_ptr<AppleBroadcastIPCChannel> broadcast;
  std::chrono::milliseconds passLimit{0};
  int appWire = -1;        // the far end of the app channel's socket
  int broadcastWire = -1;  // the far end of the broadcast channel's socket
};

}  // namespace velmora::testing
