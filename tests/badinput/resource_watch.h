// What one hostile input may cost: no descriptor outlives it, and no single allocation is
// larger than the input could justify.
#pragma once

#include <stddef.h>

#include "support/proc_self.h"

namespace offlinealgo_badinput {

using testing_support::CountOpenFds;

// While one is alive, every allocation of the process is measured: through the sanitizer's
// malloc hook in sanitized builds, through this binary's replacement of the global operator
// new otherwise. Not nestable; one thread at a time watches, but
// allocations of every thread count.
class AllocationWatch {
 public:
  AllocationWatch();
  ~AllocationWatch();
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;

  size_t largest() const;
};

// The most a reader may ask for at once when decoding `input_bytes`: every decoded value is
// bounded by the bytes that carry it, times the in-memory size of what they become.
inline size_t AllocationLimit(size_t input_bytes) { return 16 * input_bytes + 4096; }

}  // namespace offlinealgo_badinput
