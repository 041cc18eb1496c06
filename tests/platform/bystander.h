// An honest client of an echo service that calls it over and over on a thread of its own
// while a test attacks the service, counting the calls that fail. Built and stopped by the
// test's thread; the counts may be read from any thread.
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <thread>

namespace runtime_test {

class Bystander {
 public:
  // Starts calling `service` at once; `service` must outlive the object.
  explicit Bystander(AIBinder* service);
  ~Bystander();
  Bystander(const Bystander&) = delete;
  Bystander& operator=(const Bystander&) = delete;
  // Ends the calls and waits for the last; idempotent.
  void Stop();
  // True once a call came back (within WaitFor's bound).
  bool Served();
  int failures() const { return failures_.load(); }
  int calls() const { return calls_.load(); }

 private:
  // Relaxed would do for each on its own; the default order costs nothing at this rate.
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  std::atomic<int> calls_{0};
  std::thread thread_;
};

}  // namespace runtime_test
