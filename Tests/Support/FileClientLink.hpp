#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "KeloMacCore/Files/PSCFileClient.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"

namespace velmora {
class PSCFileHostService;
class PSCSharedFileRoot;
}

namespace velmora::test {

// The viewer's file client wired to the real host file service over a shared folder, in process:
// what the client sends is offered to the service until admitted, what the service writes reaches
// the client as from the session's transport. Tests may look at, drop or answer traffic
// themselves.
class FileClientLink {
 public:
  using State = PSCFileClientState;
  using Message = PSCFileWire::Message;
  // Returns false to keep a message from the host service.
  using Filter = std::function<bool(const Message&)>;

  explicit FileClientLink(const std::filesystem::path& shared, PSCFileClient::Timing timing = {},
                          bool writable = true);
  ~FileClientLink();
  FileClientLink(const FileClientLink&) = delete;
  FileClientLink& operator=(const FileClientLink&) = delete;

  PSCFileClient& client() { return *client_; }
  std::uint32_t session() const { return session_; }

  // A grant for a session (waits until the client applied it). Another session than the current
  // one comes with a new host file service, as a new connection would.
  bool grant(std::uint32_t session);
  void revoke();

  // The first state published from now on (or already, counting from `since`) that holds.
  std::optional<State> waitFor(const std::function<bool(const State&)>& holds,
                               std::chrono::seconds limit = std::chrono::seconds(20));
  std::size_t published();
  std::vector<State> states();
  State last();

  void filter(Filter toHost);
  // Holds the client's queue in its next publication, once recorded, until released (at the latest
  // when the link goes). The hold lives in the link, not the test: the client may still publish
  // after a test's body has returned (its stop publishes), and must not reach the body's locals.
  void holdNextPublication();
  // Waits until the queue is held.
  bool publicationHeld();
  void releasePublication();
  // Every message the client sent, parsed, in order.
  std::vector<Message> sent();
  // Waits until the client has sent a message that holds.
  std::optional<Message> waitSent(const std::function<bool(const Message&)>& holds,
                                  std::chrono::seconds limit = std::chrono::seconds(20));
  // Delivers bytes to the client as from the host of the current session.
  void inject(const Bytes& message);

 private:
  struct Shared;
  void connect();
  std::shared_ptr<Shared> shared_;
  std::filesystem::path folder_;
  bool writable_ = true;
  std::shared_ptr<PSCSharedFileRoot> root_;
  std::shared_ptr<PSCFileHostService> service_;
  std::shared_ptr<PSCFileClient> client_;
  std::uint32_t session_ = 0;
};

// A client clock the test moves by hand. Each reading counts as one tick of the client's timer,
// which runs every 2 ms.
class ManualUptime {
 public:
  PSCFileClient::Timing timing() const;
  void advance(std::uint64_t nanos) { *now_ += nanos; }
  // Waits until the client has read the clock 20 more times, so it has ticked at the current time.
  bool ticked() const;

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> now_ = std::make_shared<std::atomic<std::uint64_t>>(1'000'000'000);
  std::shared_ptr<std::atomic<int>> reads_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace velmora::test
