#pragma once

#include <mutex>

#include "KeloMacCore/Broadcast/AppleBroadcastIPCError.hpp"

namespace velmora {

// Owns one socket descriptor shared by the threads of a channel or listener. stop() shuts the
// socket down at once (waking every poll on it) but the number is closed only by its last user,
// so no thread ever hands a closed, possibly reused number to a system call.
class BroadcastIPCDescriptor {
 public:
  explicit BroadcastIPCDescriptor(int fd) : fd_(fd) {}
  ~BroadcastIPCDescriptor();
  BroadcastIPCDescriptor(const BroadcastIPCDescriptor&) = delete;
  BroadcastIPCDescriptor& operator=(const BroadcastIPCDescriptor&) = delete;

  // Runs `operation(fd)` as one user of the number; closed when stopped or already closed.
  template <class Operation>
  auto use(Operation&& operation) -> decltype(operation(0)) {
    int fd;
    {
      std::lock_guard guard(lock_);
      if (stopped_ || fd_ < 0) return std::unexpected(AppleBroadcastIPCError::closed());
      fd = fd_;
      ++uses_;
    }
    struct Leave {
      BroadcastIPCDescriptor& owner;
      ~Leave() { owner.leave(); }
    } leave{*this};
    return operation(fd);
  }

  // Runs `operation(fd)` with the descriptor's lock held, so stop() cannot close the number during
  // the call; closed when stopped or already closed.
  template <class Operation>
  auto locked(Operation&& operation) -> decltype(operation(0)) {
    std::lock_guard guard(lock_);
    if (stopped_ || fd_ < 0) return std::unexpected(AppleBroadcastIPCError::closed());
    return operation(fd_);
  }

  void stop();
  bool isOpen() const;
  // Stopped, closed and nobody still inside use().
  bool isRetired() const;

 private:
  void leave();

  mutable std::mutex lock_;
  int fd_;
  int uses_ = 0;
  bool stopped_ = false;
};

}  // namespace velmora
