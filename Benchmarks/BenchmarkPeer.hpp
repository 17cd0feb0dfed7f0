#pragma once

// The velmora-peer program the loopback benchmarks run, and reading the events it prints.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "KeloMacCore/Platform/JSONValue.hpp"
#include "Support/ChildProcess.hpp"

namespace velmora::bench {

// The one built with the benchmarks, or VELMORA_BENCH_PEER when set: another build's peer (the
// commit before a change) measured by the same benchmark code.
inline std::string peerProgram() {
  const char* other = std::getenv("VELMORA_BENCH_PEER");
  return other && *other ? std::string(other) : std::string(VELMORA_PEER);
}

// The next JSON event line of `process`, skipping lines that are not JSON.
inline std::optional<JSONValue> nextEvent(testing::ChildProcess& process, std::chrono::seconds limit) {
  while (auto line = process.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(limit))) {
    if (auto event = JSONValue::parse(*line)) return *event;
  }
  return std::nullopt;
}

// The first event of `process` whose "event" is `name`; nullopt when the process ends or the
// limit passes first.
inline std::optional<JSONValue> eventNamed(testing::ChildProcess& process, const std::string& name,
                                           std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = process.readLine(left);
    if (!line) return std::nullopt;
    auto event = JSONValue::parse(*line);
    const std::string* kind = event ? event->findString("event") : nullptr;
    if (kind && *kind == name) return *event;
  }
  return std::nullopt;
}

}  // namespace velmora::bench
