// What we owe a peer on our control connection: introductions of third processes to its
// objects and their withdrawals (in the order they were made), and references given back
// (merged by node). One thread at a time sends them, never blocking: whatever cannot go now
// (the socket is full, or another of our threads is writing it) waits for the next flush, which
// the next command, the next thread done writing the connection, or the watcher's sweep makes.
// Introductions and withdrawals go ahead of releases queued with them: a release never
// overtakes an introduction made before it, so the object outlives its trip to a receiver.
//
// Owned by a session. `mu_` (a leaf, see lock_order.h) guards the queue; `flush_mu_` is only
// ever tried, never waited for, and is held while the flushing thread takes `mu_` and tries
// the channel's write lock. Any thread.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <unordered_map>

#include "base/mutex.h"
#include "transport/channel.h"
#include "transport/wire_format.h"

namespace binder_host {

class CommandQueue {
 public:
  // At most this many introductions and withdrawals wait at once; beyond it an introduction is
  // refused (its object arrives dead) and a withdrawal dropped (the owner's deadline does its
  // work instead).
  static constexpr size_t kMaxOrdered = 1024;

  // False over the cap.
  bool AddIntroduction(const IntroduceBody& body) EXCLUDES(mu_);
  void AddWithdrawal(const IntroduceBody& body) EXCLUDES(mu_);
  // `count` references to `node` given back, after `home_sent` objects of the peer's went home.
  void AddRelease(uint64_t node, uint32_t count, uint32_t home_sent) EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);
  // A cheap look before a flush: whether anything may wait.
  bool pending() const { return pending_.load(std::memory_order_acquire); }
  // Whether introductions or withdrawals wait.
  bool ordered_pending() const EXCLUDES(mu_);

  // Sends what waits, in order, with `flags` in each header. STATUS_OK also when some of it
  // must wait (or another thread is sending it); otherwise the channel's failure.
  binder_status_t Flush(Channel& channel, uint16_t flags) EXCLUDES(mu_, flush_mu_);

 private:
  struct Ordered {
    MessageType type;
    IntroduceBody body;
  };
  // One pass by the flushing thread; *blocked when something had to stay.
  binder_status_t FlushLocked(Channel& channel, uint16_t flags, bool* blocked) REQUIRES(flush_mu_)
      EXCLUDES(mu_);

  Mutex flush_mu_;
  mutable Mutex mu_;
  std::deque<Ordered> ordered_ GUARDED_BY(mu_);
  struct Release {
    uint32_t count = 0;
    uint32_t home_sent = 0;
  };
  std::unordered_map<uint64_t, Release> releases_ GUARDED_BY(mu_);
  std::atomic<bool> pending_{false};
};

}  // namespace binder_host
