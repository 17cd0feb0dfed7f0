#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "KeloMacCore/Platform/Keychain.hpp"

namespace velmora {

// Passes every call to `inner`, but while stalled a call waits first, as one to a Secret Service
// that stopped answering does, until the test resumes it. A test that fails before resuming does
// not leave the keychain thread blocked for good: a call gives up waiting after a minute.
class StallingKeychain final : public Keychain {
 public:
  explicit StallingKeychain(std::shared_ptr<Keychain> inner) : inner_(std::move(inner)) {}

  void stall() {
    std::lock_guard lock(mutex_);
    stalled_ = true;
  }
  void resume() {
    std::lock_guard lock(mutex_);
    stalled_ = false;
    changed_.notify_all();
  }
  // True once a call waits.
  bool waitUntilStalled() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return waiting_ > 0; });
  }

  std::expected<SecretBytes, KeychainStatus> copy(const KeychainItemKey& key) override {
    hold();
    return inner_->copy(key);
  }
  KeychainStatus add(const KeychainItemKey& key, ByteView data) override {
    hold();
    return inner_->add(key, data);
  }
  KeychainStatus update(const KeychainItemKey& key, ByteView data) override {
    hold();
    return inner_->update(key, data);
  }
  KeychainStatus remove(const KeychainItemKey& key) override {
    hold();
    return inner_->remove(key);
  }

 private:
  void hold() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return !stalled_; });
    --waiting_;
  }

  std::shared_ptr<Keychain> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stalled_ = false;
  int waiting_ = 0;
};

}  // namespace velmora
