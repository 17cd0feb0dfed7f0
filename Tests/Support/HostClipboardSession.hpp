#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "KeloMacCore/Admission/KeloIncomingClipboardSelection.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/PSCClipboardContent.hpp"

namespace velmora {
class KeloIncomingAuthorization;
class KeloIncomingClipboardSession;
class PSCClipboardHostAccess;
class PSCClipboardHostService;
}  // namespace velmora

namespace velmora::testing {

// The host side of one approved session's clipboard, made as the host resource makes it: an
// authorization holding the application's selection, its grant claimed, the service on a clock
// and a transport the test holds, and the session handed to the selection's callback. Thread-safe.
class HostClipboardSession {
 public:
  explicit HostClipboardSession(const KeloIncomingClipboardSelection& selection);
  ~HostClipboardSession();
  HostClipboardSession(const HostClipboardSession&) = delete;
  HostClipboardSession& operator=(const HostClipboardSession&) = delete;

  const std::shared_ptr<KeloIncomingClipboardSession>& session() const { return session_; }
  bool available() const;

  // The viewer's clipboard arrives; true once it is held.
  bool receive(const PSCClipboardContent& content);
  void advance(std::chrono::nanoseconds by) { shared_->now += static_cast<std::uint64_t>(by.count()); }

  // What the service handed the transport, in order.
  std::vector<Bytes> sent() const;
  // True once `count` messages were handed over.
  bool waitForSends(std::size_t count) const;
  // Reports the oldest unanswered write.
  void answerSend(bool written);

  // The transport finished: the grant goes, and the selection's callback hears of it.
  void end();

 private:
  std::shared_ptr<KeloIncomingAuthorization> permit_;
  std::shared_ptr<PSCClipboardHostAccess> access_;
  std::shared_ptr<PSCClipboardHostService> service_;
  std::shared_ptr<KeloIncomingClipboardSession> session_;
  // What the service's closures reach, which may run after this object is gone.
  struct Shared {
    std::atomic<std::uint64_t> now{1'000'000'000};
    std::mutex lock;
    std::condition_variable changed;  // something was held or handed over
    int held = 0;
    std::vector<Bytes> sent;
    std::vector<std::function<void(bool)>> writes;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace velmora::testing
