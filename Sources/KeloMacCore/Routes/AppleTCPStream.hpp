#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "KeloMacCore/Platform/NetworkConnection.hpp"
#include "KeloMacCore/Routes/ActiveOpenTCPStream.hpp"

namespace velmora {

// One media stream, whichever way it was opened: an ordinary network connection (dialled or
// accepted) or an actively opened punch socket. The transports above see the same start, state,
// receive, send and cancel either way.
class AppleTCPStream {
 public:
  using StateHandler = NetworkConnection::StateHandler;
  using ReceiveCompletion = NetworkConnection::ReceiveCompletion;
  using SendCompletion = NetworkConnection::SendCompletion;

  explicit AppleTCPStream(std::shared_ptr<NetworkConnection> connection);
  explicit AppleTCPStream(std::shared_ptr<ActiveOpenTCPStream> activeOpen);

  // Callbacks run on the queue.
  void start(const DispatchQueue& queue);
  NetworkConnectionState state() const;
  void setStateHandler(StateHandler handler);
  void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion);
  // Absent content is sent as empty data.
  void send(std::optional<Bytes> content, SendCompletion completion);
  void cancel();

  const std::shared_ptr<NetworkConnection>& networkConnection() const { return networkConnection_; }
  const std::shared_ptr<ActiveOpenTCPStream>& activeOpen() const { return activeOpen_; }

 private:
  std::shared_ptr<NetworkConnection> networkConnection_;
  std::shared_ptr<ActiveOpenTCPStream> activeOpen_;
};

}  // namespace velmora
