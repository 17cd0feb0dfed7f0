#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "KeloMacCore/Platform/Clock.hpp"

namespace velmora {

// The requests that ended within the last minute, by request key: a copy of one is refused, and
// their number bounds what requesters can make this host remember. Counted per viewer code as well
// as in total, so that one requester's flood makes only that requester busy. The counts refuse
// only requests without a verified password, so that nobody who knows just the host's code can
// keep the right password out; a viewer proving the password beyond its limit makes its own oldest
// entry go instead. Memory stays bounded: unproven entries by the total, every viewer's by the
// per-viewer limit. Not thread-safe: its owner's queue only.
class KeloEndedRequests {
 public:
  struct Limits {
    Clock::Duration lifetime = std::chrono::seconds(60);
    std::size_t total = 255;      // more than this: unproven requests are busy
    std::size_t perViewer = 32;   // more than this of one viewer: its unproven requests are busy
  };

  enum class Verdict {
    admit,
    busy,      // too many ended requests
    repeated,  // this very request ended a moment ago
  };

  KeloEndedRequests() = default;
  explicit KeloEndedRequests(Limits limits) : limits_(limits) {}

  // `proven`: the request's password proof was verified.
  Verdict verdict(const std::string& key, std::uint32_t viewer, bool proven, Clock::TimePoint now);
  void add(const std::string& key, std::uint32_t viewer, Clock::TimePoint now);
  void clear();
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Clock::TimePoint expires;
    std::uint32_t viewer;
  };
  void purge(Clock::TimePoint now);

  Limits limits_{};
  std::map<std::string, Entry> entries_;
  std::unordered_map<std::uint32_t, std::size_t> perViewer_;
};

}  // namespace velmora
