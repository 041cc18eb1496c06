// The registry's lookups that wait for a name: parked as deferred replies
// (runtime/deferred_reply.h), so that a waiting lookup holds no thread of the registry. Each is
// answered once: with the binder, by the thread whose registration brought the name, or with
// "none" (no binder) by this table's own thread once its deadline passes. That thread only
// ever waits for the next deadline and sends without waiting on anyone, so no number of
// waiters keeps the registry from accepting connections or answering registrations.
//
// Hostile peers: at most kMaxWaitersPerUid lookups of one uid wait at once (a waiter whose
// caller died no longer counts), each at most kMaxWaitSliceMs; beyond that the lookup is
// refused and the client asks again later.
//
// Threads: Park and Take with the registry's own lock held (so that a name registered and a
// lookup parked cannot miss each other); the table's `mu_` is taken under it and is a leaf
// (nothing is taken under it, nothing sent under it). Replies are sent with neither held.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "runtime/deferred_reply.h"

namespace binder_host {

class WaitingLookups {
 public:
  using Clock = std::chrono::steady_clock;

  // Parks the reply of the lookup being served on this thread, for `name`, until Take(name)
  // or `deadline`. False, with nothing taken over, when there is no reply to defer (the
  // caller answers itself) or `uid` has its share of waiters parked (*full set).
  bool Park(const std::string& name, uid_t uid, Clock::time_point deadline, bool* full)
      EXCLUDES(mu_);

  // The lookups waiting for `name`, for the caller to answer once it released its lock.
  std::vector<std::unique_ptr<DeferredReply>> Take(const std::string& name) EXCLUDES(mu_);

  // Answers one lookup: the registry's status header, then the binder (null: not found).
  static void Answer(std::unique_ptr<DeferredReply> reply, AIBinder* binder);

 private:
  struct Waiter {
    std::string name;
    uid_t uid;
    std::unique_ptr<DeferredReply> reply;
  };
  // Answers every waiter whose deadline passed, then sleeps until the next one.
  void ExpiryLoop() EXCLUDES(mu_);
  // Waiters of `uid` whose caller is still there.
  size_t LiveWaitersLocked(uid_t uid) REQUIRES(mu_);

  Mutex mu_;
  CondVar changed_;  // a new earliest deadline
  std::multimap<Clock::time_point, Waiter> by_deadline_ GUARDED_BY(mu_);
  std::map<uid_t, size_t> per_uid_ GUARDED_BY(mu_);
  bool expiry_started_ GUARDED_BY(mu_) = false;
};

}  // namespace binder_host
