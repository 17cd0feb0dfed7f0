#pragma once

#include <functional>
#include <mutex>

namespace velmora {

// Owns one socket descriptor and closes it exactly once: only after its owner has let go and no
// event source still watches it, so a number the kernel hands out again is never closed or
// polled by mistake. A descriptor destroyed while still open is closed then.
class OwnedTCPDescriptor {
 public:
  explicit OwnedTCPDescriptor(int fd) : value_(fd) {}
  ~OwnedTCPDescriptor();
  OwnedTCPDescriptor(const OwnedTCPDescriptor&) = delete;
  OwnedTCPDescriptor& operator=(const OwnedTCPDescriptor&) = delete;

  int value() const { return value_; }

  // One more event source uses the descriptor.
  void watch();
  // A source has finished with it; closes when it was the last and the owner has let go.
  void unwatch();
  // The owner has let go; closes when no source is left.
  void letGo();
  bool closed() const;

  // Runs just before the close, outside the lock (the event sources deregister there).
  void setBeforeClose(std::function<void()> action);

 private:
  void closeIfIdle(std::unique_lock<std::mutex>& guard);

  const int value_;
  mutable std::mutex lock_;
  int watchers_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  std::function<void()> beforeClose_;
};

}  // namespace velmora
