// The settings that bound what one call may ask of the reference service, with defaults that
// fit real cameras (100 MP frames, bursts of 16) on a 24 GiB machine. Set from the command line
// (--max-pixels, --max-call-bytes, --max-sessions, --workers); every refusal names the one hit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/image.h"

namespace offlinealgo_ref {

inline constexpr size_t kDefaultMaxSessions = 64;

struct ServiceLimits {
  // Pixels of one frame (input or output).
  int64_t max_pixels = kDefaultMaxPixels;
  // Bytes of the service's own memory one Process call may take: copies of buffers that
  // cannot be mapped and the algorithm's working rows. Frames in sealed memfds are mapped
  // and cost nothing here. At most --threads calls run at once, so the service's memory for
  // calls stays below threads * max_call_bytes.
  uint64_t max_call_bytes = uint64_t{1} << 30;
  // Sessions open at once, over all clients.
  size_t max_sessions = kDefaultMaxSessions;
  // Threads one call's pixels are split over; 0 takes the number of online CPUs.
  int workers = 0;
  // Bytes of client buffers the service keeps mapped between calls (so a client that sends
  // the same buffers again costs no new mapping), for at most 2 s each. They are the
  // client's memory, but kept alive by the mapping after the client lets them go.
  uint64_t map_cache_bytes = uint64_t{512} << 20;
};

}  // namespace offlinealgo_ref
