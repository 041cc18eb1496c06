// Tells when client processes end, as it happens: one pidfd per watched process, one thread
// waiting on all of them. The service keys sessions by the caller's pid (the kernel-checked
// identity of its binder session) and has no binder of the client to link a death recipient
// to; the pidfd is the kernel's own death notice for that pid, and cannot be fooled by pid
// reuse.
//
// Threads: any thread may watch and unwatch, holding mutex() (lock_order.h: taken under the
// service's mu_, so that a client's last session and its watch go together); `on_gone` runs on
// the watch thread with no lock of ours held. The thread starts with the first watch and is
// stopped and joined in the destructor.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "service/lock_order.h"

namespace algo_service {

class ClientWatch {
 public:
  explicit ClientWatch(std::function<void(pid_t)> on_gone);
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  binder_host::Mutex& mutex() RETURN_CAPABILITY(mu_) { return mu_; }

  // Starts watching pid (once however often it is asked). False when the process is gone
  // already (on_gone is not called for it then) or the kernel cannot watch it.
  bool WatchLocked(pid_t pid) REQUIRES(mu_);
  void UnwatchLocked(pid_t pid) REQUIRES(mu_);

 private:
  void Loop() EXCLUDES(mu_);

  const std::function<void(pid_t)> on_gone_;
  const binder_host::UniqueFd epoll_;  // set once in the constructor
  const binder_host::UniqueFd stop_;   // an eventfd that ends the loop
  binder_host::Mutex mu_;
  std::map<pid_t, binder_host::UniqueFd> pidfds_ GUARDED_BY(mu_);
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace algo_service
