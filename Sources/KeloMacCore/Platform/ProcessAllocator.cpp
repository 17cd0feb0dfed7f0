#include "KeloMacCore/Platform/ProcessAllocator.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>

#include "KeloMacCore/Platform/DispatchQueue.hpp"

namespace velmora {

namespace {
std::atomic<bool> trimPending{false};
}

void tuneProcessAllocator() {
  // A frame up to 4K BGRA stays on the heap rather than in a mapping of its own, and up to
  // 64 MiB of freed heap is kept for the next frame or chunk. Setting either also stops glibc
  // from moving the thresholds on its own.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Every arena keeps its own freed memory, and glibc makes one per thread that ever contended,
  // up to eight per core: the host grew with each session's new threads. Two arenas keep the
  // pool's threads apart on the hot paths while bounding what is kept.
  mallopt(M_ARENA_MAX, 2);
}

void returnFreedMemorySoon() {
  if (trimPending.exchange(true)) return;
  // Late enough that the session's own threads and closures have let go of their buffers.
  DispatchQueue("velmora.heap-trim").asyncAfter(std::chrono::seconds(2), [] {
    trimPending = false;
    malloc_trim(0);
  });
}

}  // namespace velmora
