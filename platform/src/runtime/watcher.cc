/*
 * Starts one detached thread on the first watch, which turns poller wake-ups into hang-up reports
 * and paces sweeps between them.
 */
#include "runtime/watcher.h"

#include <pthread.h>

#include <chrono>
#include <thread>

#include "runtime/limits.h"

namespace binder_host {

void Watcher::Watch(const Connection& connection) {
  bool start = false;
  {
    MutexLock lock(mu_);
    start = !started_;
    started_ = true;
  }
  // Nothing joins this thread and its loop keeps using the watcher, so the watcher must outlive
  // it.
  if (start) std::thread([this] { Loop(); }).detach();
  hangups_.WatchHangup(connection.channel(), connection.id());
}

void Watcher::Forget(const Connection& connection) { hangups_.Remove(connection.channel()); }

void Watcher::Loop() {
  pthread_setname_np(pthread_self(), "binder:watch");
  uint64_t ids[16];
  auto next_sweep = std::chrono::steady_clock::now();
  for (;;) {
    int n = hangups_.Wait(ids, 16, kDeadlineSweepMs);
    if (n < 0) return;
    // Hang-ups can cut each wait short, so the clock, not a timeout, decides when a sweep is due.
    if (std::chrono::steady_clock::now() >= next_sweep) {
      report_.SweepDue();
      next_sweep = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineSweepMs);
    }
    for (int i = 0; i < n; ++i) report_.ConnectionHungUp(ids[i]);
  }
}

}  // namespace binder_host
