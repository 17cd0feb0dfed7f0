#pragma once

// Private to the host file service: the state its request handling and its transfer jobs share.

#include <atomic>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Files/AppleTransferStream.hpp"
#include "KeloMacCore/Files/PSCFileHostService.hpp"
#include "KeloMacCore/Files/PSCSharedFileRoot.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/SerialThread.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"

namespace velmora {

struct PSCFileHostService::Impl : std::enable_shared_from_this<Impl> {
  using Result = std::expected<void, PSCDataError>;
  using Message = PSCFileWire::Message;

  // A job's switch: off means cancelled, and it never comes back on.
  struct Token {
    std::atomic<bool> active{true};
  };

  // Admission state shared with the caller's thread.
  struct Gate {
    std::mutex lock;
    bool active = true;
    std::size_t frames = 0;
    std::size_t bytes = 0;
    std::map<std::uint16_t, std::shared_ptr<Token>> receiving;
    std::map<std::uint16_t, std::shared_ptr<Token>> sending;

    bool reserve(std::size_t size);
    void release(std::size_t size);
    std::shared_ptr<Token> enroll(std::uint16_t job, bool sendingSide);
    void remove(std::uint16_t job, bool sendingSide);
    void cancel(std::uint16_t job, bool refusal);
    void close();
    bool isActive();
  };

  struct Request {
    Bytes bytes;
    std::function<void()> consumed;
  };

  struct Output {
    Bytes bytes;
    std::shared_ptr<Token> token;
    std::function<void()> done;
  };

  enum class Awaiting { prepare, accept, ack, complete };

  struct Job {
    std::uint16_t id = 0;
    std::shared_ptr<Token> token;
    std::uint64_t size = 0;
    std::uint32_t expectedCRC = 0;
    std::unique_ptr<PSCSharedFileRoot::Receive> receive;
    std::unique_ptr<AppleTransferStream> source;
    std::uint64_t offset = 0;
    std::uint64_t acked = 0;
    Awaiting awaiting = Awaiting::accept;
    std::uint64_t touched = 0;
    std::string name;
    bool succeeded = false;
    bool announced = false;  // an activity was posted for it
  };

  Impl(std::shared_ptr<PSCSharedFileRoot> root, Sender sender, std::function<void()> onFailure, ClockNanos clock,
       Report report, Timing timing);
  ~Impl();

  // Any thread.
  Admission receive(Bytes message, std::function<void()> onConsumed);
  void revoke();

  // The service's queue.
  void consumeInbox();
  Result handle(const Message& message);
  void reject(const Bytes& bytes, PSCDataError error);
  Result listing(const std::string& path);
  Result drives();
  Result places();
  Result folderOperation(const Message& message);
  Result emit(Bytes bytes, std::shared_ptr<Token> token = nullptr, std::function<void()> done = {});
  void pump();
  void startTimer();
  void timeouts();
  void cleanup();
  void fail();
  bool open() const;
  std::size_t queuedMessages() const { return output.size() + (flight ? 1 : 0); }

  // Transfer jobs.
  Result beginReceive(const Message& message);
  Result chunk(const Message& message);
  Result completion(const Message& message);
  Result beginSend(const Message& message);
  void prepared(std::uint16_t id, std::shared_ptr<Token> token,
                std::expected<std::unique_ptr<AppleTransferStream>, PSCDataError> stream);
  Result accept(const Message& message);
  Result ack(const Message& message);
  Result sendNext(Job& job);
  void refillSends();
  Result cancel(const Message& message);
  Result viewerRefusal(const Message& message);
  void finish(std::uint16_t id, bool sending);
  // A committed staged upload took its final name: the panel shows it under that name.
  void stagedUploadNamed(const std::string& staged, const std::string& final);
  void finishAll();  // uploads first, then downloads
  void jobTimeouts();
  void report(const Job& job, bool receiving, bool finished, bool failed, bool atOnce);

  static std::uint32_t code(PSCDataError error);
  static std::expected<Bytes, PSCDataError> errorPacket(std::uint16_t job, std::uint32_t code, std::uint8_t type);

  DispatchQueue queue{std::string(queueLabel)};
  // Whole-file hashing takes seconds for a large file: a thread of its own, neither the service's
  // queue nor the shared pool's. The destructor closes the gate first, which ends a hash in
  // progress at its next chunk before this thread is joined.
  SerialThread preparation{std::string(queueLabel) + ".prepare"};
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::mutex inboxLock;
  std::deque<Request> inbox;
  bool scheduled = false;
  bool consuming = false;
  const std::shared_ptr<PSCSharedFileRoot> root;
  const Sender sender;
  const std::function<void()> failed;
  const ClockNanos clock;
  const Report reporter;
  const Timing timing;
  std::map<std::uint16_t, std::unique_ptr<Job>> incoming;
  std::map<std::uint16_t, std::unique_ptr<Job>> outgoing;
  std::vector<bool> usedIncoming = std::vector<bool>(65536, false);
  std::vector<bool> usedOutgoing = std::vector<bool>(65536, false);
  std::size_t usedOutgoingCount = 0;
  std::uint16_t nextID = 0;
  std::deque<Output> output;
  std::size_t outputBytes = 0;
  std::optional<std::uint64_t> flight;
  std::uint64_t flightCounter = 0;
  std::uint64_t flightTouched = 0;
  bool stopped = false;
  std::atomic<bool> revoked{false};  // set by revoke(): what fails afterwards is no failure of the service
  std::unique_ptr<DispatchTimer> timer;
  std::uint64_t lastActivity = 0;
  // Uploads committed under a staging name, newest last, with their sizes: the panel learns the
  // name the user will see when the viewer renames one.
  std::deque<std::pair<std::string, std::uint64_t>> stagedUploads;
  static constexpr std::size_t stagedUploadsKept = 64;
};

namespace hostfiles {

using Impl = PSCFileHostService::Impl;
using Type = PSCFileWire::Type;
using Error = PSCDataError;

inline std::unexpected<Error> err(Error error) { return std::unexpected(error); }

}  // namespace hostfiles

}  // namespace velmora
