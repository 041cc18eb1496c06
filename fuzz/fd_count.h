// Descriptors open in this process, for the check that an input leaves none behind.
#pragma once

#include <cstdlib>

// The tests' own counter: header-only, so the fuzz targets need none of the test libraries.
#include "../tests/support/proc_self.h"

namespace offlinealgo_fuzz {

inline int OpenFdCount() { return testing_support::CountOpenFds(); }

// Stops the run where a leak happened, so the fuzzer keeps the input that caused it.
inline void CheckFdCount(int expected) {
  if (OpenFdCount() != expected) abort();
}

}  // namespace offlinealgo_fuzz
