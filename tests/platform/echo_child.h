// A child process that serves an echo object (echo_service.h) as its context object, on a
// socketpair with the test: the plumbing that starts it, connects to it and reaps it.
#pragma once

#include <android/binder_ibinder.h>

#include "support/child_process.h"

namespace runtime_test {

// A child process serving an echo object as its context object on a socketpair.
class EchoChild {
 public:
  // pool: whether the child starts its thread pool.
  // max_threads: the child's pool limit (0: leave the default).
  explicit EchoChild(bool pool = true, int max_threads = 0);
  ~EchoChild();
  AIBinder* binder() const { return binder_; }
  testing_support::ChildProcess& process() { return child_; }

 private:
  testing_support::ChildProcess child_;
  AIBinder* binder_ = nullptr;
};

}  // namespace runtime_test
