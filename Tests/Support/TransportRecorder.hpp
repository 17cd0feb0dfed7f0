#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KeloMacCore/Gateway/GatewayTransport.hpp"

namespace velmora::testing {

// Records everything a gateway transport reports, in order, and lets a test wait for it. The
// callbacks hold the records weakly: a transport that reports after the recorder is gone (a
// test that failed early) reports into nothing.
class TransportRecorder {
 public:
  TransportRecorder();
  ~TransportRecorder();
  TransportRecorder(const TransportRecorder&) = delete;
  TransportRecorder& operator=(const TransportRecorder&) = delete;

  GatewayTransport::Callbacks callbacks();

  std::vector<GatewayTransportState> states() const;
  std::vector<GatewayEvent> events() const;
  std::vector<KeloControlDiagnostic> diagnostics() const;
  std::vector<std::shared_ptr<GatewayConnectionEvidence>> evidence() const;
  // Every callback as one line: "state:ready", "event:name", "diagnostic:phase", "evidence:<raw or null>".
  std::vector<std::string> log() const;

  std::size_t count(GatewayTransportState state) const;
  std::size_t count(KeloControlDiagnostic::Phase phase) const;
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
  bool waitForState(GatewayTransportState state, std::size_t times = 1) const;
  bool waitForEvents(std::size_t count) const;

 private:
  struct Records;
  std::shared_ptr<Records> records_;
};

}  // namespace velmora::testing
