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

}  // namespace velmora
