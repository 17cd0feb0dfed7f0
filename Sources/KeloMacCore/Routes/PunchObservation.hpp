#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/NetworkConnection.hpp"
#include "KeloMacCore/Routes/AppleTCPStream.hpp"
#include "KeloMacCore/Routes/TCPPunchMapping.hpp"
#include "KeloMacCore/Wire/TCPPunchError.hpp"

namespace velmora {

// One connection to the observation service, private to the gatherer and its pool. Connection
// work runs on the gatherer's queue; the mapping and the closed flag are read from any thread.
class PunchObservation : public std::enable_shared_from_this<PunchObservation> {
 public:
  PunchObservation(std::int64_t index, std::shared_ptr<NetworkConnection> connection, DispatchQueue queue,
                   std::function<void()> onSettled, std::function<bool()> authorization);
  ~PunchObservation();
  PunchObservation(const PunchObservation&) = delete;
  PunchObservation& operator=(const PunchObservation&) = delete;

  const std::int64_t index;

  // Queue only.
  void start();
  // Withdraws and signals the settle once.
  void fail();
  bool settled() const { return settled_; }

  // Any thread: closes for good and cancels the socket, without a settle signal.
  void withdraw();
  // The mapping while the socket is open, ready and still wanted by the owner.
  std::optional<TCPPunchMapping> snapshot() const;
  // An actively opened stream from the mapping's local port; notConnected when withdrawn.
  std::expected<std::shared_ptr<AppleTCPStream>, TCPPunchError> makePeer(const TCPPunchCandidate& peer) const;

 private:
  void handleState(NetworkConnectionState state);
  void receiveLine();
  void received(std::optional<Bytes> content, bool isComplete, std::error_code error);
  void monitor();
  bool isClosed() const;

  const std::shared_ptr<NetworkConnection> connection_;
  const DispatchQueue queue_;
  std::function<void()> onSettled_;
  const std::function<bool()> authorization_;

  mutable std::mutex lock_;  // mapping_ and closed_
  std::optional<TCPPunchMapping> mapping_;
  bool closed_ = false;

  // Queue only.
  Bytes line_;
  bool readyStarted_ = false;
  bool settled_ = false;
};

}  // namespace velmora
