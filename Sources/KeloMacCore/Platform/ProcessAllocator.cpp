#include "KeloMacCore/Platform/ProcessAllocator.hpp"

#include <malloc.h>

namespace velmora {

void tuneProcessAllocator() {
  // A frame up to 4K BGRA stays on the heap rather than in a mapping of its own, and up to
  // 64 MiB of freed heap is kept for the next frame or chunk. Setting either also stops glibc
  // from moving the thresholds on its own.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace velmora
