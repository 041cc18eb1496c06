// The watcher: one thread that waits for hang-ups on every watched connection and reports each
// one by its id, and that reports every kDeadlineSweepMs that the deadlines are due to be
// swept. What a hang-up means (a session ends once what the peer sent before is read:
// session.h) and what the sweep does (late hellos and messages, commands that had to wait,
// drains past their bound: thread_pool.h) is its report's to decide: the watcher knows
// connections only as channels and ids.
//
// Owned by the process state, which is its report; the thread starts with the first watched
// connection. `mu_` (a leaf, see lock_order.h) guards the start; the poller is the kernel's.
#pragma once

#include <stdint.h>

#include "base/mutex.h"
#include "runtime/connection.h"
#include "transport/poller.h"

namespace binder_host {

// What the watcher reports, on its own thread, one report at a time.
class WatcherReport {
 public:
  virtual ~WatcherReport() = default;
  // The peer of the connection watched as `connection_id` closed or died. Reported at every
  // wake until the connection is forgotten (Forget), which the report sees to.
  virtual void ConnectionHungUp(uint64_t connection_id) = 0;
  // kDeadlineSweepMs passed since the last sweep.
  virtual void SweepDue() = 0;
};

class Watcher {
 public:
  explicit Watcher(WatcherReport& report) : report_(report) {}

  // Watches `connection` for hang-ups, by its id.
  void Watch(const Connection& connection) EXCLUDES(mu_);
  void Forget(const Connection& connection);

 private:
  void Loop();

  WatcherReport& report_;
  Poller hangups_;
  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
};

}  // namespace binder_host
