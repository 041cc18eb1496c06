// Readiness of many channels at once, for the thread pool's shared queue and the watcher of
// hang-ups. Each channel or listener is named by a caller's 64-bit id, returned when ready.
//
// Owns its kernel object (an epoll instance). Threads: any; the kernel serialises.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/unique_fd.h"
#include "transport/channel.h"

namespace binder_host {

class Listener;

class Poller {
 public:
  Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Reports `channel` once when it has a message to read; Rearm asks again after that.
  void ArmReadable(const Channel& channel, uint64_t id);
  void Rearm(const Channel& channel, uint64_t id);
  // Reports `channel` (every time) when its peer hangs up.
  void WatchHangup(const Channel& channel, uint64_t id);
  // Reports `listener` once when a connection waits; Rearm again after accepting.
  void ArmListener(const Listener& listener, uint64_t id);
  void RearmListener(const Listener& listener, uint64_t id);
  // Forgets `channel`; its descriptor must still be open.
  void Remove(const Channel& channel);

  // Waits for up to `max` ready ids; timeout_ms -1 waits for ever. The number written to
  // `ids`, 0 on timeout or interruption, -1 when the poller is unusable.
  int Wait(uint64_t* ids, int max, int timeout_ms);

 private:
  UniqueFd epoll_;
};

}  // namespace binder_host
