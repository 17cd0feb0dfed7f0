/*
 * Builds one JSON line per event, stamps it and hands it to a sink, by default standard output
 * with a flush, so that a reader on a pipe sees it at once.
 */
#include "Support/Peer/PeerEventLog.hpp"

#include <chrono>
#include <cstdio>

namespace velmora::peer {

PeerEventLog::PeerEventLog()
    : sink_([](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      }) {}

std::uint64_t PeerEventLog::nowMicros() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void PeerEventLog::emit(std::string_view event, JSONValue::Object fields) {
  // Set after the caller's fields, so these two names overwrite any the caller passed.
  fields["event"] = JSONValue(event);
  fields["time_us"] = JSONValue(static_cast<std::int64_t>(nowMicros()));
  auto text = JSONValue(std::move(fields)).serialize();
  // Only ill-formed text can fail here; the event still goes out, without its fields.
  std::string line = text ? std::move(*text) + "\n" : R"({"event":"error","reason":"unprintable_event"})" "\n";
  // Stamping happens before the lock, so lines from two threads may come out in another order than
  // their times.
  std::lock_guard guard(mutex_);
  sink_(line);
}

void PeerEventLog::error(std::string_view reason, std::string_view message) {
  emit("error", {{"reason", JSONValue(reason)}, {"message", JSONValue(message)}});
}

}  // namespace velmora::peer
