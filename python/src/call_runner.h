// Runs blocking binder calls on threads of its own, so that the thread that asked (the Python
// interpreter's) can stop waiting for one: when its deadline passes, or when the interpreter has
// a signal to handle (Ctrl-C in a notebook). The runtime cannot cancel a call in flight, so a
// call given up on goes on in its worker until the service answers or dies; that worker takes
// no other call until then, and the next call gets another one.
//
// Workers are kept between calls on purpose: the runtime keeps one call connection per calling
// thread and peer, so a new thread per call would pay for a new connection every time.
//
// Threads: Run from any number of threads at once; workers are this object's own. One mutex,
// mu_ of the shared state, taken by Run and the workers and never held while a call runs or
// while `interrupted` is asked, so it has no place in the runtime's lock order: no lock of the
// runtime is ever taken under it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace offlinealgo_py {

class CallRunner {
 public:
  enum class Outcome {
    kDone,         // the call returned
    kTimedOut,     // the deadline passed first; the call goes on in its worker
    kInterrupted,  // `interrupted` said so; the call goes on in its worker
    kBusy,         // every worker is still in a call given up on, and there may be no more
  };

  // At most max_workers threads at once, stuck ones included.
  explicit CallRunner(size_t max_workers);
  // Ends the idle workers and waits for them; a worker still in a call given up on is left to
  // finish it by itself (it owns everything it touches, see Run) and then ends. In a forked
  // child, where none of the workers exists, it leaves their records alone instead.
  ~CallRunner();
  CallRunner(const CallRunner&) = delete;
  CallRunner& operator=(const CallRunner&) = delete;

  // Runs fn on an idle worker and waits for it: until it returns (kDone), `timeout` passes (a
  // zero or negative one never does), or `interrupted`, asked on the calling thread about ten
  // times a second, answers true. fn must own all it reads and writes (values, shared
  // pointers): after kTimedOut and kInterrupted it may still be running, after this object is
  // gone too. What fn wrote is visible to the caller once Run returned kDone.
  Outcome Run(std::function<void()> fn, std::chrono::milliseconds timeout,
              const std::function<bool()>& interrupted);

  // Workers in a call given up on that has not returned yet.
  size_t StuckWorkers() const;

 private:
  struct Shared;
  struct Slot;
  struct Job;
  static void Work(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Slot>& slot);

  const size_t max_workers_;
  const pid_t pid_;  // the process whose threads the workers are
  std::shared_ptr<Shared> shared_;
};

}  // namespace offlinealgo_py
