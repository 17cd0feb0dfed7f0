#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "KeloMacCore/Platform/JSONValue.hpp"

namespace velmora::peer {

// The driver's output: one JSON object per line for every event, each with its name under
// "event" and the monotonic time it was written under "time_us" (microseconds of the clock the
// capture timestamps use). Thread-safe; every line is written whole and flushed.
class PeerEventLog {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard output.
  PeerEventLog();
  explicit PeerEventLog(Sink sink) : sink_(std::move(sink)) {}

  void emit(std::string_view event, JSONValue::Object fields = {});
  // An "error" event: a snake_case reason and a sentence for people.
  void error(std::string_view reason, std::string_view message);

  static std::uint64_t nowMicros();

 private:
  std::mutex mutex_;
  Sink sink_;
};

}  // namespace velmora::peer
