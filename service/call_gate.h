// Counts the calls a service is running, so that a stopping service can let them finish.
//
//   CallGate::Pass pass(gate);       // at the top of each call
//   if (!pass) return <stopping>;    // the gate is closed: refuse the call
//   ...
//   bool drained = gate.Close(deadline);  // refuse new calls, wait for the running ones
//
// Threads: any; mu_ is a leaf (lock_order.h).
#pragma once

#include <chrono>

#include "base/mutex.h"

namespace algo_service {

class CallGate {
 public:
  class Pass {
   public:
    explicit Pass(CallGate& gate);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return entered_; }

   private:
    CallGate& gate_;
    bool entered_;
  };

  // Refuses every call from now on and waits until the running ones are done or `deadline`
  // passes; true when none is running.
  bool Close(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

 private:
  binder_host::Mutex mu_;
  binder_host::CondVar idle_;  // signalled when running_ falls to 0
  int running_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace algo_service
