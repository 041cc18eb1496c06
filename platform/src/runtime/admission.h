// Who gets in at a listener, and what an accepted connection costs its peer until its hello
// comes: the accept policy (accept_policy.h) and the peer budget's charges per pid and per uid
// (peer_budget.h) for the connection's descriptors, its place at the listener and its pending
// hello. The pool accepts; this decides, and keeps the charge of each hello not read yet (so a
// hand-over can ask whether a process still has one waiting: HelloWaits).
//
// Owned by the thread pool. `mu_` (a leaf, see lock_order.h; only the peer budget's lock is
// taken under it) guards the accepted connections' entries; any thread. A hello's charge goes
// after the lock.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <unordered_map>

#include "base/mutex.h"
#include "runtime/connection.h"
#include "runtime/introduction_table.h"
#include "runtime/peer_budget.h"
#include "transport/listener.h"

namespace binder_host {

class ProcessIdentity;

class Admission final : public HelloWaits {
 public:
  // `identity` numbers the connections it admits.
  explicit Admission(ProcessIdentity& identity) : identity_(identity) {}

  // The connection just accepted, charged to its peer, or null when the accept policy or the
  // peer's budget refuses it (the caller closes it at once: its peer sees a hang-up).
  std::shared_ptr<Connection> Admit(AcceptedChannel accepted) EXCLUDES(mu_);
  // The hello of accepted connection `id` came: its peer no longer waits for one.
  void HelloCame(uint64_t id) EXCLUDES(mu_);
  // The hello was handled: its session made, its connection parked or closed.
  void HelloServed(uint64_t id) EXCLUDES(mu_);
  // Who connected as `id`, while it is known here (accepted, not yet gone).
  bool AcceptedFrom(uint64_t id, pid_t* pid, uid_t* uid) const EXCLUDES(mu_);
  // Connection `id` went: what it was charged here goes too.
  void Forget(uint64_t id) EXCLUDES(mu_);

  // HelloWaits: a connection accepted from `pid` has a hello not served yet: not read, or
  // being read and handled right now (a withdrawal must not let its introductions go
  // meanwhile), or a connection is being accepted whose process nobody can tell yet.
  bool HelloPendingFrom(pid_t pid) override EXCLUDES(mu_);

  // Counts one accept from its call until its connection is recorded here (Admit), or refused.
  class AcceptInProgress {
   public:
    explicit AcceptInProgress(Admission& admission) : admission_(admission) {
      MutexLock lock(admission_.mu_);
      ++admission_.accepting_;
    }
    ~AcceptInProgress() {
      MutexLock lock(admission_.mu_);
      --admission_.accepting_;
    }
    AcceptInProgress(const AcceptInProgress&) = delete;
    AcceptInProgress& operator=(const AcceptInProgress&) = delete;

   private:
    Admission& admission_;
  };

 private:
  // An accepted connection's own descriptors are charged on the connection (it keeps them
  // wherever it goes); its wait for a hello is charged here until it came.
  struct AcceptedFromPeer {
    pid_t pid;
    uid_t uid;
    PeerCharge hello;           // released when the hello came
    bool hello_served = false;  // set once the hello was handled
  };

  ProcessIdentity& identity_;
  mutable Mutex mu_;
  std::unordered_map<uint64_t, AcceptedFromPeer> accepted_ GUARDED_BY(mu_);  // by connection id
  uint32_t accepting_ GUARDED_BY(mu_) = 0;  // accepts not yet recorded in accepted_
};

}  // namespace binder_host
