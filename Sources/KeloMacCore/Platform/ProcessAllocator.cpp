#include "KeloMacCore/Platform/ProcessAllocator.hpp"

#include <malloc.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "KeloMacCore/Platform/DispatchQueue.hpp"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;

// Soon after a session ends most of its memory is free; what its last closures and the encoder
// let go of comes later, so a second pass follows once sessions stopped ending for a while.
constexpr auto kFirstPass = std::chrono::seconds(2);
constexpr auto kLatePass = std::chrono::seconds(20);
// Freed heap kept at the top of an arena while video runs, and after it (glibc's own start).
constexpr int kKeptTop = 64 << 20;
constexpr int kIdleTop = 128 << 10;

std::atomic<bool> firstPending{false};
std::atomic<bool> latePending{false};
std::atomic<Clock::rep> lastCall{0};

std::mutex holdLock;
int holds = 0;  // guarded by holdLock

DispatchQueue trimQueue() { return DispatchQueue("velmora.heap-trim"); }

void scheduleLatePass(Clock::duration delay) {
  trimQueue().asyncAfter(delay, [] {
    const auto quiet = Clock::now() - Clock::time_point(Clock::duration(lastCall.load()));
    if (quiet < kLatePass) return scheduleLatePass(kLatePass - quiet);
    latePending = false;
    malloc_trim(0);
    // Transfers outside video keep their freed chunks again.
    std::lock_guard lock(holdLock);
    if (holds == 0) mallopt(M_TRIM_THRESHOLD, kKeptTop);
  });
}

}  // namespace

void tuneProcessAllocator() {
  // A frame up to 4K BGRA stays on the heap rather than in a mapping of its own, and up to
  // 64 MiB of freed heap is kept for the next frame or chunk. Setting either also stops glibc
  // from moving the thresholds on its own.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, kKeptTop);
  // Every arena keeps its own freed memory, and glibc makes one per thread that ever contended,
  // up to eight per core: the host grew with each session's new threads. Two arenas keep the
  // pool's threads apart on the hot paths while bounding what is kept.
  mallopt(M_ARENA_MAX, 2);
  // x264 asks for huge pages on its large buffers, and the mark outlives the buffer on that part
  // of the heap: the kernel then faults in and recollapses whole 2 MiB pages there, so what a
  // finished session trimmed comes back resident and the heap grew a few MiB with every session.
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
}

void returnFreedMemorySoon() {
  lastCall = Clock::now().time_since_epoch().count();
  if (!firstPending.exchange(true)) {
    trimQueue().asyncAfter(kFirstPass, [] {
      firstPending = false;
      malloc_trim(0);
    });
  }
  if (!latePending.exchange(true)) scheduleLatePass(kLatePass);
}

FreedHeapHold::FreedHeapHold() {
  std::lock_guard lock(holdLock);
  if (holds++ == 0) mallopt(M_TRIM_THRESHOLD, kKeptTop);
}

FreedHeapHold::~FreedHeapHold() {
  {
    std::lock_guard lock(holdLock);
    if (--holds != 0) return;
    mallopt(M_TRIM_THRESHOLD, kIdleTop);
  }
  returnFreedMemorySoon();
}

}  // namespace velmora
