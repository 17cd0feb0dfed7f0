// Which of the file client's states reach the application: byte counters at most once per
// interval, every other change at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "KeloMacCore/Engine/KeloFileStateThrottle.hpp"
#include "KeloMacCore/Files/PSCFileClientState.hpp"

namespace velmora {
namespace {

// Nanoseconds in one millisecond: the test clock and the throttle both count in nanoseconds.
constexpr std::uint64_t kMillisecond = 1'000'000;

struct Throttled {
  std::uint64_t now = 5'000 * kMillisecond;
  // Reads `now` through the captured `this`, so a test moves time by changing `now`. A copied
  // Throttled would go on reading the original's clock.
  KeloFileStateThrottle throttle{[this] { return now; }};
  PSCFileClientState state;

  Throttled() {
    state.sessionID = 7;
    state.busy = true;
    // 2^30 is 32,768 times 32,768, so the last chunk of the flood test brings progress exactly to
    // total.
    state.total = 1 << 30;
    EXPECT_TRUE(throttle.admit(state)) << "the first state always passes";
  }
};

TEST(KeloFileStateThrottle, AFloodOfChunksPassesAFewTimesASecondWhateverTheirNumber) {
  Throttled t;
  int passed = 0;
  // 32,768 chunks of 32 KiB over one second of the test's clock.
  for (std::uint64_t chunk = 1; chunk <= 32768; ++chunk) {
    // One step is 31,250 ns, so 32,768 steps make 1.024 s. The state admitted in the constructor
    // is not counted in `passed`.
    t.now += kMillisecond / 32;
    t.state.progress = chunk * 32768;
    if (t.throttle.admit(t.state)) ++passed;
  }
  EXPECT_GE(passed, 3);
  EXPECT_LE(passed, 5);
}

TEST(KeloFileStateThrottle, EveryChangeButTheCountersPassesAtOnce) {
  const std::pair<const char*, std::function<void(PSCFileClientState&)>> table[] = {
      {"finished", [](PSCFileClientState& s) { s.busy = false; }},
      {"committing", [](PSCFileClientState& s) { s.committing = true; }},
      {"an item of the batch done", [](PSCFileClientState& s) { s.batchCompleted = 1; }},
      {"a message", [](PSCFileClientState& s) { s.message = "x"; }},
      {"a request message", [](PSCFileClientState& s) { s.requestMessage = "x"; }},
      {"another folder", [](PSCFileClientState& s) { s.path = "/tmp"; }},
      {"a listing", [](PSCFileClientState& s) { s.entries.push_back({"a", 1, false}); }},
      {"reconnect", [](PSCFileClientState& s) { s.reconnectRequired = true; }},
      {"another session", [](PSCFileClientState& s) { s.sessionID = 8; }},
      {"a commit record", [](PSCFileClientState& s) { s.treeFinalization = PSCFileTreeFinalization{}; }},
      {"the next item's size", [](PSCFileClientState& s) { s.total = 10; }},
  };
  // Each row starts from a fresh throttle that has admitted one state. One millisecond later new
  // progress alone is held back, so the pass after `change` can only come from the changed field.
  // A new total passes too: of the two byte fields, progress is the one that waits.
  for (const auto& [name, change] : table) {
    Throttled t;
    t.now += kMillisecond;
    t.state.progress = 4096;
    EXPECT_FALSE(t.throttle.admit(t.state)) << name << ": counters alone wait";
    change(t.state);
    EXPECT_TRUE(t.throttle.admit(t.state)) << name;
    EXPECT_FALSE(t.throttle.admit(t.state)) << name << ": the same state again";
  }
}

TEST(KeloFileStateThrottle, CountersPassOnceTheIntervalIsOverAndAClockGoingBackDoesNotStopThem) {
  Throttled t;
  t.state.progress = 1;
  t.now += KeloFileStateThrottle::interval.count() * kMillisecond - 1;
  EXPECT_FALSE(t.throttle.admit(t.state));
  t.now += 1;
  EXPECT_TRUE(t.throttle.admit(t.state)) << "exactly the interval";
  // The clock now stands 10 ms before the last admitted state, yet new progress still has to pass.
  t.now -= 10 * kMillisecond;
  t.state.progress = 2;
  EXPECT_TRUE(t.throttle.admit(t.state));
}

}  // namespace
}  // namespace velmora
