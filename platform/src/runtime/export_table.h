// The objects of ours that one peer holds: for each node, how many references the peer was
// given and not yet gave back, and one strong reference on the object while that count is
// above zero. Counted before a message carrying the object leaves, so the object outlives its
// trip; the peer gives counts back in kRelease; when the session dies, all go at once.
//
// Counts and their uses reach us on different connections, so each may come first:
//  - A count given to the peer by a third process (an introduction) reaches us on another
//    session than the peer's messages: the peer may give it back, call the object, or hand it
//    on itself first. A release beyond the count is remembered (a few at most) and settles the
//    count when it comes; a lookup may wait a bounded time for it; an introduction the peer
//    makes of an object it does not hold yet waits here for the count (a few at most), and is
//    served once the count comes.
//  - A release travels on the peer's control connection, while a message that gives one of
//    our objects back to us (kReceiverNode) travels on a call connection and still names it:
//    a release is applied only once we have taken in as many objects sent home as the peer had
//    sent when it let go (or the message deadline after it came).
//
// Owned by a session. `mu_` (a leaf, see lock_order.h) guards the table; any thread. No object
// loses its last reference under the lock: dropped references go after it is released.
//
// Served calls look objects up without that lock: each connection remembers its last hit
// (LookupCache, used only by the one thread serving that connection at a time) under the
// table's generation, which every removal bumps, so a hit stands only while no entry has
// gone since. The memory holds a weak reference and takes a strong one only while the object
// still has one: a released object goes exactly when it would without it.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/strong_binder.h"
#include "binder/ibinder.h"
#include "runtime/introduced_peer.h"

namespace binder_host {

class ExportTable {
 public:
  class LookupCache {
   public:
    LookupCache() = default;
    LookupCache(const LookupCache&) = delete;
    LookupCache& operator=(const LookupCache&) = delete;
    ~LookupCache() { Set(0, nullptr, 0); }
    // The object remembered for `node` at `generation`, or null.
    AIBinder* Get(uint64_t node, uint64_t generation) const {
      return binder_ != nullptr && node_ == node && generation_ == generation ? binder_ : nullptr;
    }
    // Remembers `binder` (a weak reference of its own; null forgets) for `node`.
    void Set(uint64_t node, AIBinder* binder, uint64_t generation) {
      if (binder != nullptr) binder->IncWeak();
      AIBinder* old = binder_;
      binder_ = binder;
      node_ = node;
      generation_ = generation;
      if (old != nullptr) old->DecWeak();
    }

   private:
    uint64_t node_ = 0;
    uint64_t generation_ = 0;
    AIBinder* binder_ = nullptr;  // weak
  };

  using Clock = std::chrono::steady_clock;

  // The peer holds `count` more references to `binder`, known to it as `node`. Introductions
  // the peer made of `node` before it held it are appended to *introduced (when given), for
  // the caller to serve now. Nothing is added once the session ended.
  void Add(LocalBinder* binder, uint64_t node, uint32_t count,
           std::vector<IntroducedPeer>* introduced = nullptr) EXCLUDES(mu_);
  // The object `node` if the peer holds it: a strong reference for the caller, or empty.
  StrongBinder Find(uint64_t node) EXCLUDES(mu_);
  // Find for a served call, through the connection's memory of its last lookup.
  StrongBinder Find(uint64_t node, LookupCache& cache) EXCLUDES(mu_);
  // Find, waiting until `deadline` for the count of an introduction on its way; gives up at
  // once when the session ends.
  StrongBinder FindOrWait(uint64_t node, Clock::time_point deadline) EXCLUDES(mu_);
  // The peer introduced `receiver` to `node`, which it does not hold (yet). False when too many
  // wait already (the introduction is dropped).
  bool AwaitCount(uint64_t node, const IntroducedPeer& receiver) EXCLUDES(mu_);
  // The peer's receiver is gone: introductions of it waiting here go.
  void ForgetReceiver(const IntroducedPeer& receiver) EXCLUDES(mu_);
  // The peer gives `count` references back, having sent `home_sent` objects home by then.
  // `floor` references stay whatever it says (the context object's, held for the session's
  // life).
  void Release(uint64_t node, uint32_t count, uint32_t home_sent, uint32_t floor = 0) EXCLUDES(mu_);
  // Takes back `count` references we counted for a message that never left.
  void Unexport(uint64_t node, uint32_t count) EXCLUDES(mu_);
  // We took in `n` more objects the peer sent home: releases waiting for them apply.
  void TookHome(uint32_t n) EXCLUDES(mu_);
  // Applies releases that waited past their deadline (the objects sent home never came).
  void ApplyOverdueReleases(Clock::time_point now) EXCLUDES(mu_);
  bool releases_waiting() const { return releases_waiting_.load(std::memory_order_acquire); }
  // Every reference at once (the session ended); they drop as the caller discards the result.
  // The table stays closed.
  std::unordered_map<uint64_t, StrongBinder> TakeAll() EXCLUDES(mu_);

 private:
  struct Entry {
    StrongBinder binder;  // held while count > 0
    uint32_t count = 0;
  };
  struct WaitingRelease {
    uint64_t node;
    uint32_t count;
    uint32_t home_sent;
    uint32_t floor;
    Clock::time_point deadline;
  };
  // Releases that came before their count, at most this many nodes; introductions that came
  // before theirs, at most this many.
  static constexpr size_t kMaxOwed = 256;
  static constexpr size_t kMaxWaitingIntroductions = 256;
  // Releases waiting for objects sent home, at most this many (beyond, applied at once).
  static constexpr size_t kMaxWaitingReleases = 4096;

  // Applies one release; a reference that goes is moved to *dropped.
  void ReleaseLocked(uint64_t node, uint32_t count, uint32_t floor,
                     std::vector<StrongBinder>* dropped) REQUIRES(mu_);
  // Applies the waiting releases that `now` or the objects taken in allow.
  void ApplyWaitingLocked(Clock::time_point now, std::vector<StrongBinder>* dropped) REQUIRES(mu_);

  Mutex mu_;
  CondVar added_;
  // Bumped, under mu_, whenever an entry goes.
  std::atomic<uint64_t> generation_{1};
  std::unordered_map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, uint32_t> owed_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, std::vector<IntroducedPeer>> waiting_introductions_ GUARDED_BY(mu_);
  size_t waiting_introduction_count_ GUARDED_BY(mu_) = 0;
  std::vector<WaitingRelease> waiting_releases_ GUARDED_BY(mu_);
  std::atomic<bool> releases_waiting_{false};
  // Objects of ours the peer sent home that we took in, modulo 2^32.
  uint32_t home_taken_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace binder_host
