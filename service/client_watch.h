// Tells when client processes end, as it happens: one pidfd per watched process, one thread
// waiting on all of them. The service keys sessions by the caller's pid (the kernel-checked
// identity of its binder session) and has no binder of the client to link a death recipient
// to; the pidfd is the kernel's own death notice for that pid, and cannot be fooled by pid
// reuse.
//
// Threads: any thread may Watch and Unwatch; `on_gone` runs on the watch thread with no lock of
// ours held. The thread starts with the first Watch and stops in the destructor.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace algo_service {

class ClientWatch {
 public:
  explicit ClientWatch(std::function<void(pid_t)> on_gone);
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Starts watching pid (once however often it is asked). False when the process is gone
  // already (on_gone is not called for it then) or the kernel cannot watch it.
  bool Watch(pid_t pid);
  void Unwatch(pid_t pid);

 private:
  void Loop();

  const std::function<void(pid_t)> on_gone_;
  std::mutex mu_;
  int epoll_ = -1;            // set once in the constructor
  int stop_ = -1;             // an eventfd that ends the loop
  std::map<pid_t, int> fds_;  // pid -> pidfd; guarded by mu_
  std::thread thread_;        // started under mu_
};

}  // namespace algo_service
