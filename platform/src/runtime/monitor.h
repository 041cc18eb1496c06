// The live call monitor, service side: the sockets of the monitors attached to this process and
// the record of each served call sent to each of them (binderctl monitor reads them).
//
// Cost: while no monitor is attached a served call pays one relaxed atomic load (CallWatch).
// With monitors attached, two clock reads and one non-blocking send per monitor. A monitor whose
// socket is full misses the record, counted and told with the next record it gets, and is tried
// again only after a backoff, so a slow or stopped monitor never holds up a call; one whose
// socket stays full for kDropWhenFullFor is dropped (its socket closed: it reads the end), and
// so is one that hung up.
//
// Who may attach (hostile peers): only a caller of this process's effective uid, or root, by
// the uid its kernel-checked hello gave; a few per process and per uid and kMaxMonitors in all
// (peer_budget.h, PeerResource::kMonitors, each also one descriptor of the caller's budget); a
// monitor goes with the session that attached it; the socket must be an AF_UNIX SOCK_SEQPACKET
// one (we only ever write to it, and shut its reading side).
//
// Threads: any thread. The sink table's lock is a leaf of the lock order (lock_order.h):
// nothing but the peer budget's lock is taken under it and nothing under it blocks (every send
// is MSG_DONTWAIT); sessions are looked at outside it, so no last reference drops under it.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "base/unique_fd.h"
#include "runtime/monitor_record.h"
#include "transport/wire_format.h"

namespace binder_host {

class LocalBinder;
class RemotePeer;

// The runtime node's code for an attach request (1 was an introduction in protocol 1, and
// stays unused): one descriptor, the service's end of the monitor's socket pair; the reply is
// the status alone.
inline constexpr transaction_code_t kMonitorAttachCode = 2;
inline constexpr size_t kMaxMonitors = 8;
// A monitor whose socket was full at every try for this long is dropped.
inline constexpr std::chrono::milliseconds kDropWhenFullFor{1000};

class CallMonitor {
 public:
  // Relaxed: a call that races an attach or a detach may be recorded or not; the sink table
  // itself is only read under its lock.
  static bool Active() { return active_.load(std::memory_order_relaxed); }
  // Attaches `socket` for a caller `caller_pid`/`caller_uid` on `session` (the session it came
  // on; none for this process itself), charged to that caller.
  static binder_status_t Attach(pid_t caller_pid, uid_t caller_uid,
                                std::weak_ptr<RemotePeer> session, UniqueFd socket);
  // The runtime node's side of an attach request.
  static binder_status_t ServeAttach(pid_t caller_pid, uid_t caller_uid,
                                     std::weak_ptr<RemotePeer> session, const AParcel* in);
  // Drops monitors whose session ended or whose socket hung up (the watcher's sweep, and
  // every attach).
  static void Prune();
  // Monitors attached now (tests).
  static size_t Count();
  // Sends `record` and `descriptor_size` bytes of `descriptor` to every monitor.
  static void Record(MonitorRecord record, const char* descriptor);

 private:
  static inline std::atomic<bool> active_{false};
};

// One served call as the serve path sees it: made when the call comes off the socket, finished
// once its reply has gone. Does nothing at all while no monitor is attached.
class CallWatch {
 public:
  explicit CallWatch(const WireHeader& request) : active_(CallMonitor::Active()) {
    if (active_) Start(request);
  }
  // `reply` is what the dispatch wrote (sent only when status is OK and the call is two-way).
  void Finish(pid_t caller_pid, uid_t caller_uid, const LocalBinder* target, binder_status_t status,
              const AParcel* reply) {
    if (active_) FinishActive(caller_pid, caller_uid, target, status, reply);
  }

 private:
  void Start(const WireHeader& request);
  void FinishActive(pid_t caller_pid, uid_t caller_uid, const LocalBinder* target,
                    binder_status_t status, const AParcel* reply);

  bool active_;
  MonitorRecord record_;  // filled only while active_
  std::chrono::steady_clock::time_point started_;
};

}  // namespace binder_host
