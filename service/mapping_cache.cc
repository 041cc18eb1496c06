/*
 * Hands out shared mappings from a recency list: Acquire finds an entry or makes one with mmap,
 * and Release asks the budget and the caps whether an entry with no users left may stay. Entries
 * that leave are spliced into a local list under mu_ and unmapped once the lock is gone, whether a
 * release, the budget, the janitor or the destructor drops them. Each successful Acquire needs one
 * Release of the same base.
 */
#include "service/mapping_cache.h"

#include <sys/mman.h>

#include <utility>

namespace algo_service {

using binder_host::MutexLock;

MappingCache::MappingCache(uint64_t max_unused_bytes, MemoryBudget* budget,
                           std::chrono::milliseconds idle, size_t max_entries)
    : max_unused_bytes_(max_unused_bytes), budget_(budget), idle_(idle), max_entries_(max_entries) {
  if (budget_ != nullptr) budget_->SetReclaimer(this);
  janitor_ = std::thread([this] { JanitorLoop(); });
}

MappingCache::~MappingCache() {
  // The budget must not be left holding a pointer to a cache that is being torn down.
  if (budget_ != nullptr) budget_->SetReclaimer(nullptr);
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.Broadcast();
  janitor_.join();
  // No call is left to race with: taken under the lock all the same, for the analysis.
  EntryList all;
  {
    MutexLock lock(mu_);
    for (Entry& e : entries_) UnchargeLocked(&e);
    // Takes entries with users too, so every mapping must have been released by now.
    all.swap(entries_);
  }
  Unmap(all);
}

void MappingCache::JanitorLoop() {
  for (;;) {
    EntryList gone;
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      // With idle_ at 2 s the wait is 1001 ms, so an unused mapping goes roughly 2 to 3 s after
      // its last use. The extra millisecond keeps a tiny idle_ from turning this into a busy loop.
      wake_.WaitUntil(mu_,
                      std::chrono::steady_clock::now() + idle_ / 2 + std::chrono::milliseconds(1));
      if (stopping_) return;
      const auto now = std::chrono::steady_clock::now();
      TakeLocked([&](const Entry& e) { return now - e.last_use >= idle_; }, &gone);
      idle_drops_ += gone.size();
    }
    Unmap(gone);
  }
}

void MappingCache::UnchargeLocked(Entry* entry) {
  // Without a budget no entry is ever charged, so this return also keeps the null budget_ from
  // being used.
  if (!entry->charged) return;
  entry->charged = false;
  MutexLock budget(budget_->mutex());
  budget_->UnkeepLocked(entry->size);
}

template <typename Pred>
void MappingCache::TakeLocked(Pred drop, EntryList* gone) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken before the splice, after which `it` would walk the other list.
    auto next = std::next(it);
    if (it->users == 0 && drop(*it)) {
      UnchargeLocked(&*it);
      gone->splice(gone->end(), entries_, it);
    }
    it = next;
  }
}

void MappingCache::TrimLocked(EntryList* gone) {
  size_t count = 0;
  uint64_t unused = 0;
  // Newest first: what is kept is what was used last.
  TakeLocked(
      [&](const Entry& e) {
        // Dropped entries stay in the sum: with a cap of 100 and sizes 60, 50, 10, the 50 goes
        // (110) and so does the 10 (120).
        unused += e.size;
        return ++count > max_entries_ || unused > max_unused_bytes_;
      },
      gone);
}

bool MappingCache::KeepLocked(EntryList::iterator entry, EntryList* gone) {
  if (budget_ == nullptr) return true;
  MutexLock budget(budget_->mutex());
  if (budget_->KeepLocked(entry->size)) {
    entry->charged = true;
    return true;
  }
  // Older kept mappings make room for this one, the least recently used first, when together
  // with the room there is they would; never while the budget keeps nothing new (a call waits
  // for memory or has the cache give some back).
  if (!budget_->MayKeepLocked()) return false;
  // With room 10 and older charged mappings of 30 and 20, 60 covers a new 48; without the 20, 40
  // does not, and nothing is dropped in vain.
  uint64_t freeable = budget_->RoomLocked();
  for (const Entry& e : entries_) freeable += e.charged ? e.size : 0;
  if (freeable < entry->size) return false;
  for (auto it = entries_.end(); it != entries_.begin();) {
    const auto victim = std::prev(it);
    if (victim == entry || !victim->charged) {
      it = victim;
      continue;
    }
    // Done by hand because UnchargeLocked would lock the budget's mutex, already held here.
    victim->charged = false;
    budget_->UnkeepLocked(victim->size);
    gone->splice(gone->end(), entries_, victim);
    if (budget_->KeepLocked(entry->size)) {
      entry->charged = true;
      return true;
    }
  }
  return false;
}

void MappingCache::Unmap(const EntryList& gone) {
  for (const Entry& e : gone) munmap(e.base, e.size);
}

uint8_t* MappingCache::Acquire(int fd, dev_t dev, ino_t ino, size_t size, bool writable) {
  {
    MutexLock lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // A larger mapping serves a smaller request, but access must match exactly.
      if (it->dev == dev && it->ino == ino && it->writable == writable && it->size >= size) {
        // In use, it is the client's buffer the call holds: no longer counted as kept.
        UnchargeLocked(&*it);
        ++it->users;
        ++reused_;
        it->last_use = std::chrono::steady_clock::now();
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().base;
      }
    }
  }
  // Mapped with mu_ free, so two threads missing together each add an entry; Release tells them
  // apart by base.
  void* p = mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  EntryList gone;
  {
    MutexLock lock(mu_);
    ++made_;
    entries_.push_front(Entry{dev, ino, writable, static_cast<uint8_t*>(p), size, 1, false,
                              std::chrono::steady_clock::now()});
    TrimLocked(&gone);
  }
  Unmap(gone);
  return static_cast<uint8_t*>(p);
}

void MappingCache::Release(uint8_t* base) {
  EntryList gone;
  {
    MutexLock lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->base != base || it->users == 0) continue;
      it->last_use = std::chrono::steady_clock::now();
      if (--it->users == 0 && !KeepLocked(it, &gone)) gone.splice(gone.end(), entries_, it);
      break;
    }
    TrimLocked(&gone);
  }
  Unmap(gone);
}

uint64_t MappingCache::Reclaim(uint64_t bytes) {
  EntryList gone;
  uint64_t freed = 0;
  {
    MutexLock lock(mu_);
    // Oldest first: the list is most recently used first.
    for (auto it = entries_.end(); it != entries_.begin() && freed < bytes;) {
      // `it` stays put when the victim leaves, so the next prev is the next older entry.
      const auto victim = std::prev(it);
      if (victim->users != 0 || !victim->charged) {
        it = victim;
        continue;
      }
      // Whole mappings go: asked for 50, entries of 30 and 40 give 70. The result is below `bytes`
      // when too little is kept.
      freed += victim->size;
      ++reclaimed_;
      UnchargeLocked(&*victim);
      gone.splice(gone.end(), entries_, victim);
    }
  }
  Unmap(gone);
  return freed;
}

void MappingCache::DropUnused() {
  EntryList gone;
  {
    MutexLock lock(mu_);
    TakeLocked([](const Entry&) { return true; }, &gone);
  }
  Unmap(gone);
}

MappingCache::Usage MappingCache::usage() const {
  MutexLock lock(mu_);
  Usage u;
  u.entries = entries_.size();
  for (const Entry& e : entries_) u.kept += e.users == 0 ? e.size : 0;
  u.made = made_;
  u.reused = reused_;
  u.idle = idle_drops_;
  u.reclaimed = reclaimed_;
  return u;
}

size_t MappingCache::Entries() const {
  MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace algo_service
