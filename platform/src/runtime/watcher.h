// The watcher: one thread that waits for hang-ups on every registered connection and tells the
// session of any whose peer closed or died, which ends once what the peer sent before is read
// (session.h; so its death recipients run on whichever thread finishes that, or on this one).
// Every kDeadlineSweepMs it also has the pool end connections whose hello or message is late,
// and sweep the sessions: commands that had to wait, drains past their bound.
//
// Owned by the process state; the thread starts with the first connection. `mu_` (a leaf, see
// lock_order.h) guards the start; the poller is the kernel's.
#pragma once

#include <stdint.h>

#include "base/mutex.h"
#include "runtime/connection.h"
#include "transport/poller.h"

namespace binder_host {

class ThreadPool;

class Watcher {
 public:
  // Watches `connection` for hang-ups; `pool` resolves ids back to connections.
  void Watch(const Connection& connection, ThreadPool& pool) EXCLUDES(mu_);
  void Forget(const Connection& connection);

 private:
  void Loop(ThreadPool& pool);

  Poller hangups_;
  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
};

}  // namespace binder_host
