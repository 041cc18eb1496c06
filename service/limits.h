// The settings that bound what one call may ask of the reference service, and what all of them
// together may take, with defaults that fit real cameras (100 MP frames, bursts of 16) on a
// 24 GiB machine. Set from the command line (--max-pixels, --max-call-bytes, --max-sessions,
// --workers, --map-cache-bytes, --memory-budget, --memory-wait); every refusal names the one
// hit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "imaging/image.h"

namespace algo_service {

inline constexpr size_t kDefaultMaxSessions = 64;

struct ServiceLimits {
  // Pixels of one frame (input or output).
  int64_t max_pixels = imaging::kDefaultMaxPixels;
  // Bytes of the service's own memory one Process call may take: copies of buffers that
  // cannot be mapped and the algorithm's working rows. Frames in sealed memfds are mapped
  // and cost nothing here. What all running calls take together is bounded by the memory
  // budget below.
  uint64_t max_call_bytes = uint64_t{1} << 30;
  // Sessions open at once, over all clients.
  size_t max_sessions = kDefaultMaxSessions;
  // Threads one call's pixels are split over; 0 takes the number of online CPUs.
  int workers = 0;
  // Bytes of client buffers the service may keep mapped between calls (so a client that sends
  // the same buffers again costs no new mapping), for at most 2 s each. They are the
  // client's memory, but kept alive by the mapping after the client lets them go, so what is
  // kept counts in the memory budget beside the running calls (mapping_cache.h); by default
  // nothing else bounds it, and frames are kept whatever their size while the budget holds
  // them. 0: none kept.
  uint64_t map_cache_bytes = UINT64_MAX;
  // The service's memory in all (memory_budget.h): 0 for none (an object made in process by
  // a test); the program always sets one. Of it, memory_reserved is kept for what the process
  // holds whatever its calls, and the running calls share the rest.
  uint64_t memory_budget = 0;
  uint64_t memory_reserved = 0;
  // How long a call waits for running calls to give back their memory before it is refused.
  std::chrono::milliseconds memory_wait{10000};
};

}  // namespace algo_service
