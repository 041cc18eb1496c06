// The objects of ours that one peer holds: for each node, how many references the peer was
// given and not yet gave back, and one strong reference on the object while that count is
// above zero. Counted before a message carrying the object leaves, so the object outlives its
// trip; the peer gives counts back in kRelease; when the session dies, all go at once.
// A count given to the peer by a third process (an introduction) reaches us on another socket
// than the peer's messages, so the peer may give it back, or call the object, first: a
// release beyond the count is remembered (a few at most) and settles the count when it comes,
// and a lookup may wait a bounded time for it.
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

#include "base/mutex.h"
#include "base/strong_binder.h"
#include "binder/ibinder.h"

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

  // The peer holds `count` more references to `binder`, known to it as `node`.
  void Add(LocalBinder* binder, uint64_t node, uint32_t count) EXCLUDES(mu_);
  // The object `node` if the peer holds it: a strong reference for the caller, or empty.
  StrongBinder Find(uint64_t node) EXCLUDES(mu_);
  // Find for a served call, through the connection's memory of its last lookup.
  StrongBinder Find(uint64_t node, LookupCache& cache) EXCLUDES(mu_);
  // Find, waiting until `deadline` for the count of an introduction on its way.
  StrongBinder FindOrWait(uint64_t node, std::chrono::steady_clock::time_point deadline)
      EXCLUDES(mu_);
  // The peer gives `count` references back. `floor` references stay whatever it says (the
  // context object's, held for the session's life).
  void Release(uint64_t node, uint32_t count, uint32_t floor = 0) EXCLUDES(mu_);
  // Every reference at once (the session ended); they drop as the caller discards the result.
  std::unordered_map<uint64_t, StrongBinder> TakeAll() EXCLUDES(mu_);

 private:
  struct Entry {
    StrongBinder binder;  // held while count > 0
    uint32_t count = 0;
  };
  // Releases that came before their count, at most this many nodes.
  static constexpr size_t kMaxOwed = 256;
  Mutex mu_;
  CondVar added_;
  // Bumped, under mu_, whenever an entry goes.
  std::atomic<uint64_t> generation_{1};
  std::unordered_map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, uint32_t> owed_ GUARDED_BY(mu_);
};

}  // namespace binder_host
