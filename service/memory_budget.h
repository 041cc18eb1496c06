// The service's one memory budget: what the service's own work may take in all, whatever the
// number of threads, calls and clients (--memory-budget; by default a share of the machine's
// memory or of the cgroup's memory.max), so that no load makes it the kernel's choice for an
// out-of-memory kill.
//
// A part is set aside for what the process holds whatever the calls (Reserve: the runtime's
// message caches of every binder thread, the workers' stacks, a base for the rest); the calls
// that run at once share the remainder. A Process call takes its share before it allocates
// anything (copies of buffers it cannot map, working rows, and the pages of client buffers it
// is the first to touch) and gives it back when it returns. One that does not fit waits for
// running calls to give theirs back, first come first served, at most `wait`; a small one (at
// most 1/64 of the calls' share) does not queue behind a large one that waits. A call that could
// never fit, or that waited in vain, is refused with kOverBudget and a message naming the
// budget. Close() (the service stops) refuses the calls that wait, and any that would.
//
// The mappings of client buffers the service keeps between calls (mapping_cache.h) hold memory
// the client may have let go, so they are kept only within the calls' share too, beside the
// running calls, and only while no call waits for memory: a call that fits beside the running
// ones has the cache give back (Reclaimer) what it needs of the rest before it runs. So kept
// mappings and running calls together never hold more than the calls' share.
//
// Threads: any. `mu_` guards the counts and the queue; the mapping cache's lock may be held
// while it is taken, and nothing is taken under it (lock_order.h). The reclaimer is called with
// none of the budget's locks held.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "base/mutex.h"
#include "service/buffer_io.h"

namespace algo_service {

class MemoryBudget {
 public:
  // `total` bytes for the whole service, `reserved` of them kept for what the process holds
  // whatever its calls (below total: the caller checked it).
  MemoryBudget(uint64_t total, uint64_t reserved, std::chrono::milliseconds wait);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A call's share, given back when the grant goes.
  class Grant {
   public:
    Grant() = default;
    // Made by Take only: holds `bytes` of `budget` until it goes.
    Grant(MemoryBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    ~Grant() { Release(); }
    Grant(Grant&& other) noexcept;
    Grant& operator=(Grant&& other) noexcept;
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    uint64_t bytes() const { return bytes_; }
    void Release();

   private:
    MemoryBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
  };

  // What keeps mappings within the budget (the mapping cache), asked to give some back.
  class Reclaimer {
   public:
    // Gives back at least `bytes` of what it keeps if it keeps that much, else all it keeps;
    // returns what it gave back.
    virtual uint64_t Reclaim(uint64_t bytes) = 0;

   protected:
    ~Reclaimer() = default;
  };
  // Set once, before any call, by the one who keeps mappings (null: none).
  void SetReclaimer(Reclaimer* reclaimer) EXCLUDES(mu_);

  // Takes `bytes` for one call into *grant, waiting as above. Ok, or kOverBudget with a
  // message that names the budget (`what` says what the bytes are for).
  BufferStatus Take(uint64_t bytes, const std::string& what, Grant* grant) EXCLUDES(mu_);

  // The reclaimer's side, with mutex() held. RoomLocked: what kept mappings may still take of
  // the calls' share beside the running calls and the mappings kept already (0 while a call
  // waits for memory or has the cache give some back, and once the budget is closed).
  // KeepLocked charges `bytes` of kept mappings when they fit in that room; UnkeepLocked gives
  // them back as the mappings leave the cache (to be unmapped at once).
  binder_host::Mutex& mutex() RETURN_CAPABILITY(mu_) { return mu_; }
  uint64_t RoomLocked() const REQUIRES(mu_);
  // False while nothing new may be kept at all, whatever room older kept mappings would make.
  bool MayKeepLocked() const REQUIRES(mu_);
  bool KeepLocked(uint64_t bytes) REQUIRES(mu_);
  void UnkeepLocked(uint64_t bytes) REQUIRES(mu_);

  // The service stops: the calls waiting now, and every later one that would have to wait,
  // are refused ("the service is stopping"); a call that fits at once still runs.
  void Close() EXCLUDES(mu_);
  bool closed() const EXCLUDES(mu_);

  struct Usage {
    uint64_t total = 0;
    uint64_t reserved = 0;
    uint64_t in_use = 0;   // by running calls
    uint64_t peak = 0;     // the most running calls held at once
    size_t waiting = 0;    // calls waiting now
    uint64_t waited = 0;   // calls that had to wait, in all
    uint64_t refused = 0;  // calls refused, in all
    uint64_t kept = 0;     // by mappings kept between calls
  };
  Usage usage() const EXCLUDES(mu_);
  uint64_t for_calls() const { return total_ - reserved_; }

  // A grant gives its bytes back.
  void Give(uint64_t bytes) EXCLUDES(mu_);

 private:
  // A call's place while it takes its share: whether it waits (with its ticket, for a large
  // one) and until when.
  struct Waiter {
    bool small = false;
    bool registered = false;
    uint64_t ticket = 0;
    std::chrono::steady_clock::time_point deadline;
  };
  // One turn of Take: grants (*grant set, 0), refuses (*refusal set, 0), or returns what the
  // reclaimer must give back before the call may run (the call keeps its place meanwhile).
  uint64_t TurnLocked(uint64_t bytes, const std::string& what, Waiter* waiter,
                      BufferStatus* refusal, bool* granted) REQUIRES(mu_);
  void LeaveLocked(Waiter* waiter) REQUIRES(mu_);

  const uint64_t total_;
  const uint64_t reserved_;
  const std::chrono::milliseconds wait_;
  mutable binder_host::Mutex mu_;
  binder_host::CondVar changed_;  // broadcast when memory comes back, a waiter leaves, or Close
  uint64_t in_use_ GUARDED_BY(mu_) = 0;
  uint64_t peak_ GUARDED_BY(mu_) = 0;
  uint64_t waited_ GUARDED_BY(mu_) = 0;
  uint64_t refused_ GUARDED_BY(mu_) = 0;
  size_t waiting_ GUARDED_BY(mu_) = 0;
  uint64_t next_ticket_ GUARDED_BY(mu_) = 0;
  // Tickets of the waiting calls, oldest first.
  std::deque<uint64_t> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  // Bytes of kept mappings charged, and the calls having the reclaimer give some back now.
  uint64_t kept_ GUARDED_BY(mu_) = 0;
  int reclaiming_ GUARDED_BY(mu_) = 0;
  Reclaimer* reclaimer_ GUARDED_BY(mu_) = nullptr;
};

// What a service of `threads` binder threads and `workers` workers keeps whatever its calls:
// the runtime's per-thread message caches (at most 5.5 MiB each), the workers' stacks, and a
// base for the rest (sessions, listeners, the libraries).
uint64_t MemoryReserve(int threads, int workers);

// The default budget and where it comes from ("a quarter of the machine's memory", or "3/4 of
// the cgroup's memory.max" when that is lower): the cgroup's limit is the lowest memory.max
// on the path of this process's cgroup (v2), or its memory.limit_in_bytes (v1).
uint64_t DefaultMemoryBudget(std::string* source);

// "12 MiB", rounded up.
std::string MiBText(uint64_t bytes);

}  // namespace algo_service
