#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "KeloMacCore/Host/HostTransportGrants.hpp"

namespace velmora::test {

// The folder and clipboard rights of a host session as the transport's gates see them: the test
// grants and withdraws, makes the file service busy, and drives the services' senders. Safe from
// any thread.

class FakeFileService final : public HostTransportFileService {
 public:
  // Takes what is at least 8 bytes long unless busy.
  Admission receive(Bytes message, std::function<void()> onConsumed) override {
    ++offered;
    std::lock_guard lock(mutex);
    if (message.size() < 8) return Admission::refused;
    if (busy) return Admission::busy;
    received.push_back(std::move(message));
    consumed.push_back(std::move(onConsumed));
    return Admission::taken;
  }
  void revoke() override { revoked = true; }

  std::mutex mutex;
  bool busy = false;
  std::vector<Bytes> received;
  std::vector<std::function<void()>> consumed;
  std::atomic<bool> revoked{false};
  std::atomic<int> offered{0};
};

class FakeFileAccess final : public HostTransportFileAccess {
 public:
  bool claim() override { return !claimed.exchange(true); }
  bool valid() override { return claimed && granted.load(); }
  void withdraw() override {
    granted = false;
    ++withdrawals;
  }
  std::expected<std::shared_ptr<HostTransportFileService>, PSCDataError> makeService(
      HostServiceSender sender, std::function<void()> onFailure) override {
    if (refusal) return std::unexpected(*refusal);
    this->sender = std::move(sender);
    this->onFailure = std::move(onFailure);
    return service;
  }

  std::atomic<bool> claimed{false};
  std::atomic<bool> granted{true};
  std::atomic<int> withdrawals{0};
  std::optional<PSCDataError> refusal;
  HostServiceSender sender;
  std::function<void()> onFailure;
  std::shared_ptr<FakeFileService> service = std::make_shared<FakeFileService>();
};

class FakeClipboardService final : public HostTransportClipboardService {
 public:
  bool active() override { return isActive; }
  // After the answer is taken, `checked` runs: a test lets the grant end on another thread at the
  // very moment the transport found the send still wanted.
  bool sending() override {
    bool wanted = isActive && isSending;
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      hook = checked;
    }
    if (hook) hook();
    return wanted;
  }
  void receive(Bytes message) override {
    std::lock_guard lock(mutex);
    received.push_back(std::move(message));
  }
  void revoke() override { isActive = false; }

  std::mutex mutex;
  std::vector<Bytes> received;
  std::function<void()> checked;
  std::atomic<bool> isActive{true};
  std::atomic<bool> isSending{true};  // the outgoing send is still wanted
};

class FakeClipboardAccess final : public HostTransportClipboardAccess {
 public:
  bool claim() override { return !isClaimed.exchange(true); }
  bool claimed() override { return isClaimed; }
  bool valid() override { return isClaimed && granted.load(); }
  void revokeGrant() override {
    granted = false;
    ++revocations;
    service->revoke();
  }
  std::expected<Opened, PSCDataError> open(HostServiceSender sender) override {
    if (refusal) return std::unexpected(*refusal);
    this->sender = std::move(sender);
    auto made = std::make_shared<int>(0);
    session = made;
    return Opened{service, std::move(made)};
  }

  std::atomic<bool> isClaimed{false};
  std::atomic<bool> granted{true};
  std::atomic<int> revocations{0};
  std::optional<PSCDataError> refusal;
  HostServiceSender sender;
  std::weak_ptr<void> session;  // the exchange the user interface sees, while the gate holds it
  std::shared_ptr<FakeClipboardService> service = std::make_shared<FakeClipboardService>();
};

}  // namespace velmora::test
