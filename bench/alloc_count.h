// Heap allocations of this process, counted by a malloc interposer in the benchmark binaries:
// every malloc, calloc and realloc of the process (the runtime's library and the C++ library
// included) goes through it, so a benchmark can say how many allocations a call costs.
//
// Threads: any thread; each count is a relaxed atomic (a total, not an order with anything).
#pragma once

#include <stdint.h>

namespace bench {

// Allocations so far in this process, or -1 when this build does not count them (sanitizer
// builds keep their own allocator).
int64_t AllocationCount();
// Bytes those allocations asked for (a realloc counts its new size), or -1 likewise.
int64_t AllocatedBytes();

}  // namespace bench
