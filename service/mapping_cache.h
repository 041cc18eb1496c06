// Mappings of client buffers kept between calls. A camera pipeline hands the same few buffers
// over again and again; mapping a 48 MB frame costs ~6 ms of page-table work each time, more
// than the pixels' own work for grayscale. So a mapping outlives its call, keyed by the file
// (device and inode), and is reused while the client keeps sending that buffer.
//
// A kept mapping keeps the client's buffer alive after the client let it go, so what is kept
// follows what the frames need, within the service's memory budget (memory_budget.h): a
// mapping no call uses any more is kept only while its bytes fit in the budget beside the
// running calls, the least recently used making room for it; a call that needs the budget has
// the cache give back (Reclaim) what it needs, least recently used first; and mappings idle for
// longer than `idle` are dropped by the cache's own thread. So frames up to the largest the
// service takes are mapped once while they repeat, however large, as long as the budget holds
// them, and the cache never holds more than the budget leaves the calls. Beside the budget,
// at most `max_entries` mappings and `max_unused_bytes` of them not in use are kept (the
// least recently used go first). Only sealed buffers (F_SEAL_SHRINK) are ever mapped
// (buffer_io.h), so a mapping can never outlast the file's bytes.
//
// Threads: any thread may call any method. mu_ guards the entries; the budget's lock is taken
// under it (lock_order.h), and munmap runs outside both. A mapping's bytes go back to the
// budget as it leaves the cache, a moment before it is unmapped. The cache's own thread (the
// janitor) runs from the constructor to the destructor, which joins it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <thread>

#include "base/mutex.h"
#include "service/lock_order.h"
#include "service/memory_budget.h"

namespace algo_service {

class MappingCache : private MemoryBudget::Reclaimer {
 public:
  // No cap on the bytes kept but the budget's.
  static constexpr uint64_t kNoCap = UINT64_MAX;

  // Without a budget, the caps alone bound what is kept.
  explicit MappingCache(uint64_t max_unused_bytes = kNoCap, MemoryBudget* budget = nullptr,
                        std::chrono::milliseconds idle = std::chrono::seconds(2),
                        size_t max_entries = 64);
  ~MappingCache();
  MappingCache(const MappingCache&) = delete;
  MappingCache& operator=(const MappingCache&) = delete;

  // A shared mapping of the first `size` bytes of fd's file (device `dev`, inode `ino`), read
  // only or writable, held until Release; null when it cannot be mapped.
  uint8_t* Acquire(int fd, dev_t dev, ino_t ino, size_t size, bool writable) EXCLUDES(mu_);
  void Release(uint8_t* base) EXCLUDES(mu_);
  // Drops every mapping not in use; mappings in use go at their Release.
  void DropUnused() EXCLUDES(mu_);

  struct Usage {
    size_t entries = 0;      // mappings held (in use or kept)
    uint64_t kept = 0;       // bytes of mappings kept, not in use
    uint64_t made = 0;       // mappings made, in all
    uint64_t reused = 0;     // acquisitions that found their mapping kept, in all
    uint64_t idle = 0;       // kept mappings dropped for being idle, in all
    uint64_t reclaimed = 0;  // kept mappings given back for a call's memory, in all
  };
  Usage usage() const EXCLUDES(mu_);
  // Mappings held now (in use or kept), for the dump and tests.
  size_t Entries() const EXCLUDES(mu_);

 private:
  struct Entry {
    dev_t dev;
    ino_t ino;
    bool writable;
    uint8_t* base;
    size_t size;
    int users;
    // Not in use and counted in the budget's kept bytes.
    bool charged;
    std::chrono::steady_clock::time_point last_use;
  };
  using EntryList = std::list<Entry>;

  // Gives back at least `bytes` of kept mappings, least recently used first (the budget asks,
  // with none of its locks held).
  uint64_t Reclaim(uint64_t bytes) override EXCLUDES(mu_);

  // Moves entries that `drop` picks (not in use ones only) out of the list into *gone, to be
  // unmapped unlocked, giving their charges back.
  template <typename Pred>
  void TakeLocked(Pred drop, EntryList* gone) REQUIRES(mu_);
  // Least recently used entries not in use beyond the caps, into *gone.
  void TrimLocked(EntryList* gone) REQUIRES(mu_);
  // Whether `entry`, no longer in use, may stay: charged to the budget, older entries not in
  // use going into *gone to make room for it when that is enough.
  bool KeepLocked(EntryList::iterator entry, EntryList* gone) REQUIRES(mu_);
  void UnchargeLocked(Entry* entry) REQUIRES(mu_);
  // Drops idle mappings until the destructor says stop.
  void JanitorLoop() EXCLUDES(mu_);
  static void Unmap(const EntryList& gone);

  const uint64_t max_unused_bytes_;
  MemoryBudget* const budget_;
  const std::chrono::milliseconds idle_;
  const size_t max_entries_;
  mutable binder_host::Mutex mu_ ACQUIRED_BEFORE(budget_->mutex());
  binder_host::CondVar wake_;          // signalled when the cache stops
  EntryList entries_ GUARDED_BY(mu_);  // most recently used first
  uint64_t made_ GUARDED_BY(mu_) = 0;
  uint64_t reused_ GUARDED_BY(mu_) = 0;
  uint64_t idle_drops_ GUARDED_BY(mu_) = 0;
  uint64_t reclaimed_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread janitor_;
};

}  // namespace algo_service
