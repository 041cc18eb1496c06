/*
 * Checks frame sizes against the library's limits and settles how many threads an encoder uses.
 */
#include "imaging/codec.h"

#include <sched.h>

#include <algorithm>

namespace imaging {

std::string CheckFrameSize(int64_t width, int64_t height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) {
    return "image size " + size + " is not supported (1.." + std::to_string(kMaxDimension) +
           " a side)";
  }
  // Tested after the sides, so the product is only taken of positive numbers up to kMaxDimension.
  if (width * height > kDefaultMaxPixels) {
    return "image size " + size + " is not supported (at most " +
           std::to_string(kDefaultMaxPixels) + " pixels)";
  }
  return "";
}

int EncoderThreads(int requested) {
  if (requested > 0) return requested;
  // The CPUs this process may run on (taskset, cgroups' cpusets), not all the machine has.
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
  // The cap of 64 holds for the automatic count only: a positive request was returned above
  // unchanged.
  return std::clamp(cpus, 1, 64);
}

}  // namespace imaging
