// Counts the calls a service is running, so that a stopping service can let them finish.
//
//   CallGate::Pass pass(gate);       // at the top of each call
//   if (!pass) return <stopping>;    // the gate is closed: refuse the call
//   ...
//   bool drained = gate.Close(deadline);  // refuse new calls, wait for the running ones
//
// Threads: any; one mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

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
  bool Close(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;      // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace algo_service
