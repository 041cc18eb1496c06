#include "call_runner.h"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace offlinealgo_py {
namespace {

using binder_host::CondVar;
using binder_host::Mutex;
using binder_host::MutexLock;

// How often a waiting caller asks whether it was interrupted.
constexpr std::chrono::milliseconds kInterruptPoll{100};

}  // namespace

// A worker's own record: whether its thread ended, and whether it is in a call given up on.
struct CallRunner::Slot {
  std::thread thread;  // touched by the runner's owner only (start, join, detach)
  // Guarded by Shared::mu.
  bool in_given_up = false;
  bool exited = false;
};

struct CallRunner::Job {
  explicit Job(std::function<void()> f) : fn(std::move(f)) {}
  std::function<void()> fn;  // set once, then moved out by the worker that runs it
  // Guarded by Shared::mu.
  Slot* worker = nullptr;  // the worker running it, once taken (the worker outlives the job's run)
  bool finished = false;
  bool given_up = false;
};

struct CallRunner::Shared {
  Mutex mu;
  CondVar work;     // a job was queued, or the runner stops
  CondVar changed;  // a job finished, or a worker ended
  std::deque<std::shared_ptr<Job>> queue GUARDED_BY(mu);
  std::vector<std::shared_ptr<Slot>> slots GUARDED_BY(mu);
  size_t idle GUARDED_BY(mu) = 0;
  size_t stuck GUARDED_BY(mu) = 0;
  bool stopping GUARDED_BY(mu) = false;
};

CallRunner::CallRunner(size_t max_workers)
    : max_workers_(std::max<size_t>(max_workers, 1)),
      pid_(getpid()),
      shared_(std::make_shared<Shared>()) {}

CallRunner::~CallRunner() {
  if (getpid() != pid_) {
    // fork copied the records of threads this process does not have: waiting for them would
    // never end, and destroying a std::thread that looks joinable aborts. They are left as
    // they are, for the life of the child.
    // Out of memory here ends the process either way: a destructor has no one to tell.
    // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new)
    new std::shared_ptr<Shared>(std::move(shared_));
    return;
  }
  std::vector<std::shared_ptr<Slot>> slots;
  {
    MutexLock lock(shared_->mu);
    shared_->stopping = true;
    shared_->work.Broadcast();
    // Each worker either ends (it was idle) or is in a call given up on: no Run is in flight
    // while the runner goes.
    for (;;) {
      bool settled = true;
      for (const auto& slot : shared_->slots) {
        if (!slot->exited && !slot->in_given_up) settled = false;
      }
      if (settled) break;
      shared_->changed.Wait(shared_->mu);
    }
    slots = shared_->slots;
  }
  for (const auto& slot : slots) {
    bool exited;
    {
      MutexLock lock(shared_->mu);
      exited = slot->exited;
    }
    // A stuck worker holds the shared state itself and ends when its call returns.
    if (exited) {
      slot->thread.join();
    } else {
      slot->thread.detach();
    }
  }
}

void CallRunner::Work(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Slot>& slot) {
  MutexLock lock(shared->mu);
  for (;;) {
    while (!shared->stopping && shared->queue.empty()) shared->work.Wait(shared->mu);
    if (shared->queue.empty()) break;  // stopping, nothing left to run
    std::shared_ptr<Job> job = std::move(shared->queue.front());
    shared->queue.pop_front();
    --shared->idle;
    job->worker = slot.get();
    std::function<void()> fn = std::move(job->fn);
    shared->mu.Unlock();
    fn();
    // What the call captured (buffers' descriptors, the service's proxy) goes here, outside
    // the lock, on this thread.
    fn = nullptr;
    shared->mu.Lock();
    job->finished = true;
    if (job->given_up) {
      --shared->stuck;
      slot->in_given_up = false;
    }
    ++shared->idle;
    shared->changed.Broadcast();
  }
  --shared->idle;
  slot->exited = true;
  shared->changed.Broadcast();
}

CallRunner::Outcome CallRunner::Run(std::function<void()> fn, std::chrono::milliseconds timeout,
                                    const std::function<bool()>& interrupted) {
  using Clock = std::chrono::steady_clock;
  const bool bounded = timeout.count() > 0;
  const Clock::time_point deadline = bounded ? Clock::now() + timeout : Clock::time_point::max();
  auto job = std::make_shared<Job>(std::move(fn));
  Shared& s = *shared_;
  MutexLock lock(s.mu);
  if (s.stuck >= max_workers_) return Outcome::kBusy;
  s.queue.push_back(job);
  // Jobs waiting for a worker outnumber the idle ones: one more worker, within the cap.
  if (s.queue.size() > s.idle && s.slots.size() < max_workers_) {
    auto slot = std::make_shared<Slot>();
    ++s.idle;
    s.slots.push_back(slot);
    slot->thread = std::thread(&CallRunner::Work, shared_, slot);
  }
  s.work.Signal();

  Outcome outcome = Outcome::kDone;
  for (;;) {
    if (job->finished) return Outcome::kDone;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      outcome = Outcome::kTimedOut;
      break;
    }
    s.changed.WaitUntil(s.mu, std::min(deadline, now + kInterruptPoll));
    if (job->finished) return Outcome::kDone;
    if (interrupted) {
      // Asked without the lock: it may take the interpreter's lock and run a signal handler.
      s.mu.Unlock();
      const bool stop = interrupted();
      s.mu.Lock();
      if (stop) {
        outcome = Outcome::kInterrupted;
        break;
      }
    }
  }
  if (job->finished) return Outcome::kDone;
  job->given_up = true;
  if (job->worker == nullptr) {
    // Never taken by a worker: it does not run at all.
    s.queue.erase(std::find(s.queue.begin(), s.queue.end(), job));
    return outcome;
  }
  ++s.stuck;
  job->worker->in_given_up = true;  // so the destructor leaves that worker to finish alone
  return outcome;
}

size_t CallRunner::StuckWorkers() const {
  MutexLock lock(shared_->mu);
  return shared_->stuck;
}

}  // namespace offlinealgo_py
