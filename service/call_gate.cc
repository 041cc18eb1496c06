#include "service/call_gate.h"

namespace algo_service {

CallGate::Pass::Pass(CallGate& gate) : gate_(gate) {
  std::lock_guard<std::mutex> lock(gate_.mu_);
  entered_ = !gate_.closed_;
  if (entered_) ++gate_.running_;
}

CallGate::Pass::~Pass() {
  if (!entered_) return;
  std::lock_guard<std::mutex> lock(gate_.mu_);
  if (--gate_.running_ == 0) gate_.idle_.notify_all();
}

bool CallGate::Close(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  closed_ = true;
  return idle_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

}  // namespace algo_service
