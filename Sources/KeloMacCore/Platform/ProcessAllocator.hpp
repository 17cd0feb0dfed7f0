#pragma once

namespace velmora {

// Keeps the C allocator from handing freed memory back to the kernel after every large free.
// File chunks and video frames are freed and allocated again at a high rate; with glibc's
// defaults each round trims the heap and faults the pages in again, which costs more than the
// copy itself. Call once at the start of main, before any thread starts.
void tuneProcessAllocator();

// Hands the memory a finished session freed back to the kernel a little later, off the caller's
// thread. A host runs for weeks; without this its resident size keeps what its busiest session
// once held. Each burst of calls trims twice: two seconds after its first call, and again once no
// call came for twenty seconds, for what the last closures let go of later.
void returnFreedMemorySoon();

// Held by each video pipeline: while one lives, freed heap stays for the next frame. Once the
// last goes, frees that reach the top of any arena hand it back until the trim's late pass. Only
// a free does that for a thread's arena: malloc_trim leaves its top alone, so without this a
// viewer kept what its busiest session's decoder held in that arena for as long as it ran.
class FreedHeapHold {
 public:
  FreedHeapHold();
  ~FreedHeapHold();
  FreedHeapHold(const FreedHeapHold&) = delete;
  FreedHeapHold& operator=(const FreedHeapHold&) = delete;
};

}  // namespace velmora
