// Mappings of client buffers kept between calls. A camera pipeline hands the same few buffers
// over again and again; mapping a 48 MB frame costs ~6 ms of page-table work each time, more
// than the pixels' own work for grayscale. So a mapping outlives its call, keyed by the file
// (device and inode), and is reused while the client keeps sending that buffer.
//
// A cached mapping keeps the client's buffer alive after the client let it go, so mappings
// idle for longer than `idle` are dropped by the cache's own thread, and mappings not in use
// are kept only up to `max_unused_bytes` and `max_entries` (the least recently used go
// first). Only sealed buffers (F_SEAL_SHRINK)
// are ever mapped (buffer_io.h), so a mapping can never outlast the file's bytes.
//
// Threads: any thread may call any method. mu_ guards the entries and is a leaf
// (lock_order.h); munmap runs outside it. The cache's own thread (the janitor) runs from the
// constructor to the destructor, which joins it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <thread>

#include "base/mutex.h"

namespace algo_service {

class MappingCache {
 public:
  explicit MappingCache(uint64_t max_unused_bytes = uint64_t{512} << 20,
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
  // Mappings held now (in use or cached), for the dump and tests.
  size_t Entries() const EXCLUDES(mu_);

 private:
  struct Entry {
    dev_t dev;
    ino_t ino;
    bool writable;
    uint8_t* base;
    size_t size;
    int users;
    std::chrono::steady_clock::time_point last_use;
  };
  using Entries_ = std::list<Entry>;
  // Moves entries that `drop` picks out of the list into *gone (to be unmapped unlocked).
  template <typename Pred>
  void TakeLocked(Pred drop, Entries_* gone) REQUIRES(mu_);
  // Least recently used unused entries beyond the bounds, into *gone.
  void TrimLocked(Entries_* gone) REQUIRES(mu_);
  // Drops idle mappings until the destructor says stop.
  void JanitorLoop() EXCLUDES(mu_);
  static void Unmap(const Entries_& gone);

  const uint64_t max_unused_bytes_;
  const std::chrono::milliseconds idle_;
  const size_t max_entries_;
  mutable binder_host::Mutex mu_;
  binder_host::CondVar wake_;         // signalled when the cache stops
  Entries_ entries_ GUARDED_BY(mu_);  // most recently used first
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread janitor_;
};

}  // namespace algo_service
