#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/NetworkParameters.hpp"

namespace velmora {

// States of a network connection, in the order a connection moves through them.
enum class NetworkConnectionState {
  setup,      // made, not started
  waiting,    // could not reach the peer; tries again until cancelled
  preparing,  // resolving, connecting, TLS handshake
  ready,
  failed,     // with an error; the owner still cancels it
  cancelled,  // final: every callback has run and the socket is closed
};

std::string_view rawValue(NetworkConnectionState state) noexcept;

// One outgoing TCP connection, optionally with TLS. Every callback runs on the queue given to
// start(), never on the caller's thread and never under the connection's lock; calls may come
// from any thread and take effect on that queue. What is asked before start() waits for it; a
// connection cancelled before it started reports that (and refuses what was asked) on a queue of
// its own. Dropping the last reference cancels the connection.
class NetworkConnection {
 public:
  using StateHandler = std::function<void(NetworkConnectionState, std::error_code)>;
  // Data (none when nothing arrived), whether the peer ended the stream, and the error.
  using ReceiveCompletion = std::function<void(std::optional<Bytes>, bool isComplete, std::error_code)>;
  using SendCompletion = std::function<void(std::error_code)>;

  static constexpr std::size_t maxReceive = 65'536;

  static std::shared_ptr<NetworkConnection> make(std::string host, std::uint16_t port, NetworkParameters parameters);
  ~NetworkConnection();
  NetworkConnection(const NetworkConnection&) = delete;
  NetworkConnection& operator=(const NetworkConnection&) = delete;

  // Set before start(); a handler set later sees only later changes.
  void setStateHandler(StateHandler handler);
  void start(const DispatchQueue& queue);
  NetworkConnectionState state() const;
  const NetworkParameters& parameters() const;
  // The local port of the connected socket; none before the connection is established or once
  // it has ended.
  std::optional<std::uint16_t> localPort() const;

  // Completes once at least `minimum` bytes arrived (at most `maximum`), or with what was gathered
  // when the peer ends the stream (isComplete). Before ready or after the end: ENOTCONN with
  // isComplete; a second pending receive or bounds outside 1...65,536: EINVAL.
  void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion);
  // Writes all bytes; sends complete in order. Before ready or after the end: ENOTCONN;
  // cancelled while queued: ECANCELED.
  void send(Bytes bytes, SendCompletion completion);
  // Closes at once; the state becomes cancelled once every pending callback has run.
  void cancel();

  struct Impl;

 private:
  explicit NetworkConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The number a diagnostic carries for a network error: the POSIX error number for socket errors,
// the resolver's code for name resolution, OpenSSL's error code for TLS, 0 for anything else.
std::int32_t networkErrorCode(std::error_code error) noexcept;

// What a waiting connection's error says about its peer: refused by the peer, its name not
// resolved, or anything else (no route yet, unreachable), which may still change.
enum class NetworkWaitCause { refused, unresolved, other };
NetworkWaitCause networkWaitCause(std::error_code error) noexcept;

}  // namespace velmora
