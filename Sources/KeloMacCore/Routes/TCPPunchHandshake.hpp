#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Routes/AppleTCPStream.hpp"
#include "KeloMacCore/Routes/NominatedPunchConnection.hpp"
#include "KeloMacCore/Routes/TCPPunchSession.hpp"
#include "KeloMacCore/Wire/TCPPunchError.hpp"

namespace velmora {

class NetworkConnection;

// Shared by every handshake of one race: the first valid claim wins the session's single stream.
class TCPPunchNominationGate {
 public:
  using OnClaim = std::function<void(const UUID& contender)>;

  TCPPunchNominationGate(TCPPunchSession session, OnClaim onClaim);
  TCPPunchNominationGate(const TCPPunchNominationGate&) = delete;
  TCPPunchNominationGate& operator=(const TCPPunchNominationGate&) = delete;

  // True for the first claim of an open gate naming this gate's session; onClaim then runs on the
  // caller's thread, outside the lock. Every other claim is false and changes nothing.
  bool claim(const UUID& contender, const TCPPunchSession& session);
  // A closed gate refuses every later claim.
  void close();

  std::optional<UUID> selected() const;
  bool isClosed() const;

 private:
  mutable std::mutex lock_;
  const TCPPunchSession session_;
  std::optional<UUID> selected_;
  bool closed_ = false;
  OnClaim onClaim_;
};

// The hello and nomination exchange on one connected punch stream. Runs on its own serial queue;
// the completion is called exactly once, there. Releasing an unfinished handshake cancels its
// timer and its stream and never calls the completion.
class TCPPunchHandshake : public std::enable_shared_from_this<TCPPunchHandshake> {
 public:
  using Result = std::expected<std::shared_ptr<NominatedPunchConnection>, TCPPunchError>;
  using Completion = std::function<void(Result)>;
  using Authorization = std::function<bool()>;

  static constexpr double minimumTimeout = 0.05;
  static constexpr double maximumTimeout = 5.0;

  // A stand-alone handshake on a ready connection, with no gate and an authorization that always
  // answers true. invalidConfiguration unless the timeout (seconds) is finite and within
  // 0.05...5, or when no contender id can be drawn.
  static std::expected<std::shared_ptr<TCPPunchHandshake>, TCPPunchError> make(
      std::shared_ptr<NetworkConnection> connection, TCPPunchSession session, double timeout);
  // The race's form: its attempt's stream, its gate, the attempt's id as contender, its
  // authorization. The timeout is not checked here.
  static std::shared_ptr<TCPPunchHandshake> make(std::shared_ptr<AppleTCPStream> stream, TCPPunchSession session,
                                                 DispatchDuration timeout,
                                                 std::shared_ptr<TCPPunchNominationGate> gate, UUID contender,
                                                 Authorization authorization);

  ~TCPPunchHandshake();
  TCPPunchHandshake(const TCPPunchHandshake&) = delete;
  TCPPunchHandshake& operator=(const TCPPunchHandshake&) = delete;

  // Only the first call runs the exchange; a later call's completion is never called.
  void start(Completion completion);
  // From any queue. Before start: cancels the stream, and start then completes with cancelled.
  void cancel();

  const UUID& contender() const { return contender_; }
  const DispatchQueue& queue() const { return queue_; }

 private:
  struct Private {};

 public:
  TCPPunchHandshake(Private, std::shared_ptr<AppleTCPStream> stream, TCPPunchSession session, DispatchDuration timeout,
                    std::shared_ptr<TCPPunchNominationGate> gate, UUID contender, Authorization authorization);

 private:
  using Step = std::move_only_function<void(Bytes)>;

  void run(Completion completion);
  void onState(NetworkConnectionState state);
  void exchangeHellos();
  void nominateAsViewer();
  void answerAsHost(Bytes nomination);
  bool claim();
  void send(Bytes bytes, Step then);
  void read(std::size_t count, Step then);
  void complete(Result result);

  const std::shared_ptr<AppleTCPStream> stream_;
  const TCPPunchSession session_;
  const DispatchQueue queue_;
  const DispatchDuration timeout_;
  const std::shared_ptr<TCPPunchNominationGate> gate_;
  const UUID contender_;
  const Authorization authorization_;
  // Touched only on queue_.
  std::unique_ptr<DispatchTimer> timer_;
  Completion completion_;
  bool started_ = false;
  bool finished_ = false;
  bool cancelledBeforeStart_ = false;
};

}  // namespace velmora
