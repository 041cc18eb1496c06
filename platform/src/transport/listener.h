// A listening socket (the registry's): each accepted connection becomes a channel.
//
// Owns the listening descriptor and one reserve descriptor: when accept fails because we are
// out of descriptors, the reserve is given up for a moment so that waiting connections can be
// accepted and closed at once. Otherwise they would stay queued, the listener would stay
// readable, and every wake-up would fail again (a busy loop) until a descriptor came free.
//
// Threads: Accept by one thread at a time (the pool thread the poller woke for it).
#pragma once

#include <sys/types.h>

#include <memory>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "transport/channel.h"

namespace binder_host {

struct AcceptedChannel {
  std::unique_ptr<Channel> channel;
  // The kernel's record of the process that connected (SO_PEERCRED), for per-peer limits.
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // Its supplementary groups when they were asked for (SO_PEERGROUPS), else empty.
  std::vector<gid_t> groups;
};

class Listener {
 public:
  explicit Listener(UniqueFd socket);

  // The next waiting connection, or STATUS_WOULD_BLOCK when none waits. One whose peer hung up
  // before sending anything is closed as it is accepted, and the next one is taken. Out of
  // descriptors:
  // the waiting connections are closed unserved (their peers see a hang-up at once) and
  // STATUS_NO_MEMORY is returned; the listener stays usable. with_groups: also read the
  // peer's supplementary groups (one more system call).
  Result<AcceptedChannel> Accept(bool with_groups = false);

  int poll_handle() const { return socket_.get(); }

 private:
  void ShedWaiting();

  UniqueFd socket_;
  UniqueFd reserve_;
};

}  // namespace binder_host
