/*
 * Stands in for a host resource, with a fixed endpoint and ticket and a readiness flag the test
 * can flip. The code under test installs its handlers, and the test then fires them from a thread
 * of its choice; a mutex covers the handlers and atomics cover the flags.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "KeloMacCore/Host/KeloIncomingResource.hpp"

namespace velmora::test {

// A host resource whose endpoint, ticket and readiness a test sets, and whose activity and end the
// test fires as a real resource would from its own thread.
class ScriptedHostResource final : public KeloIncomingHostResource {
 public:
  explicit ScriptedHostResource(KeloIncomingEndpoint endpoint, std::optional<JSONValue> ticket = std::nullopt)
      : endpoint_(std::move(endpoint)), ticket_(std::move(ticket)) {}

  void setOnActivity(ActivityHandler handler) override {
    std::lock_guard guard(lock_);
    onActivity_ = std::move(handler);
  }
  void setOnEnd(EndHandler handler) override {
    std::lock_guard guard(lock_);
    onEnd_ = std::move(handler);
  }
  // Only records the call; an end is reported when the test calls fireEnd().
  void stop() override { stopped = true; }
  KeloIncomingEndpoint endpoint() const override { return endpoint_; }
  std::optional<JSONValue> tcpAuthentication() const override { return ticket_; }
  bool readyForAcknowledgement() const override { return ready; }

  void fireActivity(const KeloIncomingActivity& activity) {
    ActivityHandler handler;
    {
      std::lock_guard guard(lock_);
      handler = onActivity_;
    }
    // Called outside the lock, so the handler may install another one without deadlock.
    if (handler) handler(activity);
  }
  void fireEnd(KeloIncomingFailure failure) {
    EndHandler handler;
    {
      std::lock_guard guard(lock_);
      handler = onEnd_;
    }
    if (handler) handler(failure);
  }

  std::atomic<bool> stopped = false;
  std::atomic<bool> ready = true;

 private:
  // Set at construction and never changed, so endpoint() and tcpAuthentication() read without the
  // lock.
  KeloIncomingEndpoint endpoint_;
  std::optional<JSONValue> ticket_;
  std::mutex lock_;
  ActivityHandler onActivity_;
  EndHandler onEnd_;
};

}  // namespace velmora::test
