#include "service/mapping_cache.h"

#include <sys/mman.h>

namespace algo_service {

using binder_host::MutexLock;

MappingCache::MappingCache(uint64_t max_unused_bytes, std::chrono::milliseconds idle,
                           size_t max_entries)
    : max_unused_bytes_(max_unused_bytes), idle_(idle), max_entries_(max_entries) {
  janitor_ = std::thread([this] { JanitorLoop(); });
}

MappingCache::~MappingCache() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.Broadcast();
  janitor_.join();
  // No thread is left to race with: taken under the lock all the same, for the analysis.
  Entries_ all;
  {
    MutexLock lock(mu_);
    all.swap(entries_);
  }
  Unmap(all);
}

void MappingCache::JanitorLoop() {
  for (;;) {
    Entries_ gone;
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      wake_.WaitUntil(mu_,
                      std::chrono::steady_clock::now() + idle_ / 2 + std::chrono::milliseconds(1));
      if (stopping_) return;
      const auto now = std::chrono::steady_clock::now();
      TakeLocked([&](const Entry& e) { return e.users == 0 && now - e.last_use >= idle_; }, &gone);
    }
    Unmap(gone);
  }
}

template <typename Pred>
void MappingCache::TakeLocked(Pred drop, Entries_* gone) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (drop(*it)) gone->splice(gone->end(), entries_, it);
    it = next;
  }
}

void MappingCache::TrimLocked(Entries_* gone) {
  size_t count = 0;
  uint64_t unused = 0;
  // Newest first: what is kept is what was used last.
  TakeLocked(
      [&](const Entry& e) {
        if (e.users > 0) return false;
        unused += e.size;
        return ++count > max_entries_ || unused > max_unused_bytes_;
      },
      gone);
}

void MappingCache::Unmap(const Entries_& gone) {
  for (const Entry& e : gone) munmap(e.base, e.size);
}

uint8_t* MappingCache::Acquire(int fd, dev_t dev, ino_t ino, size_t size, bool writable) {
  {
    MutexLock lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->dev == dev && it->ino == ino && it->writable == writable && it->size >= size) {
        ++it->users;
        it->last_use = std::chrono::steady_clock::now();
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().base;
      }
    }
  }
  void* p = mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  Entries_ gone;
  {
    MutexLock lock(mu_);
    entries_.push_front(Entry{dev, ino, writable, static_cast<uint8_t*>(p), size, 1,
                              std::chrono::steady_clock::now()});
    TrimLocked(&gone);
  }
  Unmap(gone);
  return static_cast<uint8_t*>(p);
}

void MappingCache::Release(uint8_t* base) {
  Entries_ gone;
  {
    MutexLock lock(mu_);
    for (Entry& e : entries_) {
      if (e.base == base && e.users > 0) {
        --e.users;
        e.last_use = std::chrono::steady_clock::now();
        break;
      }
    }
    TrimLocked(&gone);
  }
  Unmap(gone);
}

void MappingCache::DropUnused() {
  Entries_ gone;
  {
    MutexLock lock(mu_);
    TakeLocked([](const Entry& e) { return e.users == 0; }, &gone);
  }
  Unmap(gone);
}

size_t MappingCache::Entries() const {
  MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace algo_service
