#pragma once

namespace velmora {

// Keeps the C allocator from handing freed memory back to the kernel after every large free.
// File chunks and video frames are freed and allocated again at a high rate; with glibc's
// defaults each round trims the heap and faults the pages in again, which costs more than the
// copy itself. Call once at the start of main, before any thread starts.
void tuneProcessAllocator();

}  // namespace velmora
