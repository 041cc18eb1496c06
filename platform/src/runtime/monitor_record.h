// The live call monitor's record: one SOCK_SEQPACKET packet per served transaction, from the
// service's runtime to each attached monitor. Both ends are this runtime (monitor.cc writes,
// monitor_client.cc reads), but the reader still checks every packet: a monitor may attach to a
// process that lies.
#pragma once

#include <stdint.h>

#include "transport/wire_format.h"

namespace binder_host {

inline constexpr uint32_t kMonitorRecordMagic = 0x4d4f4e31;  // "MON1"

// Followed by `descriptor_size` bytes of the target's interface descriptor (no terminator).
struct MonitorRecord {
  uint32_t magic;
  uint32_t descriptor_size;
  int64_t start_realtime_ns;  // CLOCK_REALTIME when the call was taken off the socket
  int64_t duration_ns;        // from then until its reply was sent (or the dispatch ended)
  int32_t caller_pid;
  uint32_t caller_uid;
  uint32_t code;
  uint32_t flags;
  uint32_t request_bytes;
  uint32_t request_fds;
  uint32_t reply_bytes;
  uint32_t reply_fds;
  int32_t status;
  uint32_t reserved;
  uint64_t dropped_before;  // records this monitor missed since the one before this
};
static_assert(sizeof(MonitorRecord) == 72, "monitor record layout");

inline constexpr size_t kMaxMonitorPacket = sizeof(MonitorRecord) + kMaxDescriptorBytes;

}  // namespace binder_host
