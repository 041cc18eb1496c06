// Descriptors open in this process, for the check that an input leaves none behind.
#pragma once

#include <dirent.h>

#include <cstdlib>

namespace offlinealgo_fuzz {

inline int OpenFdCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// Stops the run where a leak happened, so the fuzzer keeps the input that caused it.
inline void CheckFdCount(int expected) {
  if (OpenFdCount() != expected) abort();
}

}  // namespace offlinealgo_fuzz
