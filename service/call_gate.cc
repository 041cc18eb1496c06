/*
 * Passes count themselves in and out under the gate's mutex, and Close waits for that count to
 * drain.
 */
#include "service/call_gate.h"

namespace algo_service {

using binder_host::MutexLock;

CallGate::Pass::Pass(CallGate& gate) : gate_(gate) {
  MutexLock lock(gate_.mu_);
  entered_ = !gate_.closed_;
  if (entered_) ++gate_.running_;
}

CallGate::Pass::~Pass() {
  if (!entered_) return;
  MutexLock lock(gate_.mu_);
  if (--gate_.running_ == 0) gate_.idle_.Broadcast();
}

bool CallGate::Close(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  closed_ = true;
  // With closed_ set, running_ can only fall, so zero is final.
  while (running_ != 0) {
    if (!idle_.WaitUntil(mu_, deadline)) break;
  }
  return running_ == 0;
}

}  // namespace algo_service
