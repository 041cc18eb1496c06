/*
 * Keeps the per-node count of references a peer holds on local objects, and turns node numbers
 * back into strong references. Add and Release may arrive in either order for a node: a surplus
 * release becomes a debt in owed_, which a later Add pays before it counts anything. The lookups
 * read entries_ under mu_, except that the cached Find first tries a remembered object, valid only
 * while generation_ is unchanged.
 */
#include "runtime/export_table.h"

#include <algorithm>

namespace binder_host {

void ExportTable::Add(LocalBinder* binder, uint64_t node, uint32_t count) {
  {
    MutexLock lock(mu_);
    auto owed = owed_.find(node);
    if (owed != owed_.end()) {
      // With 3 owed and a count of 5, the debt is erased and 2 are counted; with 5 owed and a
      // count of 2, no entry is made and 3 stay owed.
      uint32_t settled = std::min(owed->second, count);
      count -= settled;
      owed->second -= settled;
      if (owed->second == 0) owed_.erase(owed);
    }
    if (count > 0) {
      Entry& entry = entries_[node];
      if (entry.count == 0) entry.binder = StrongBinder::Share(binder);
      entry.count += count;
    }
  }
  // Waiters may want different nodes, so all wake and each looks for its own.
  added_.Broadcast();
}

StrongBinder ExportTable::FindOrWait(uint64_t node,
                                     std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  for (;;) {
    auto it = entries_.find(node);
    if (it != entries_.end() && it->second.count > 0) {
      return StrongBinder::Share(it->second.binder.get());
    }
    // The table is checked before the clock, so even a deadline already past gets one look.
    if (!added_.WaitUntil(mu_, deadline) && std::chrono::steady_clock::now() >= deadline) {
      return StrongBinder();
    }
  }
}

StrongBinder ExportTable::Find(uint64_t node) {
  MutexLock lock(mu_);
  auto it = entries_.find(node);
  if (it == entries_.end() || it->second.count == 0) return StrongBinder();
  return StrongBinder::Share(it->second.binder.get());
}

StrongBinder ExportTable::Find(uint64_t node, LookupCache& cache) {
  if (AIBinder* hit = cache.Get(node, generation_.load(std::memory_order_acquire))) {
    // No entry went since the hit was remembered, so the peer still holds `node`; the object
    // lives unless its last strong reference is going this very moment.
    if (hit->TryIncStrong()) return StrongBinder::Adopt(hit);
  }
  StrongBinder found;
  uint64_t generation;
  {
    MutexLock lock(mu_);
    auto it = entries_.find(node);
    if (it == entries_.end() || it->second.count == 0) return StrongBinder();
    found = StrongBinder::Share(it->second.binder.get());
    // Read under the lock that removals hold while bumping it, so it matches the entry just found;
    // read later, it could make a removed entry look current.
    generation = generation_.load(std::memory_order_relaxed);
  }
  cache.Set(node, found.get(), generation);
  return found;
}

void ExportTable::Release(uint64_t node, uint32_t count, uint32_t floor) {
  StrongBinder last;  // may run the object's onDestroy: dropped after the lock
  {
    MutexLock lock(mu_);
    auto it = entries_.find(node);
    uint32_t held = it == entries_.end() ? 0 : it->second.count;
    uint32_t keep = std::min(floor, held);
    // With 3 held, a floor of 1 and a count of 5, 2 are released and 1 stays.
    uint32_t release = std::min(count, held - keep);
    if (floor == 0 && count > held && (owed_.count(node) != 0 || owed_.size() < kMaxOwed)) {
      uint32_t& owed = owed_[node];
      // Added in 64 bits and capped, so a huge count cannot wrap to a small debt.
      owed = std::min<uint64_t>(uint64_t{owed} + (count - held), UINT32_MAX);
    }
    if (it == entries_.end()) return;
    it->second.count -= release;
    if (it->second.count == 0) {
      last = std::move(it->second.binder);
      entries_.erase(it);
      generation_.fetch_add(1, std::memory_order_release);
    }
  }
}

std::unordered_map<uint64_t, StrongBinder> ExportTable::TakeAll() {
  std::unordered_map<uint64_t, Entry> entries;
  {
    MutexLock lock(mu_);
    entries.swap(entries_);
    owed_.clear();
    generation_.fetch_add(1, std::memory_order_release);
  }
  added_.Broadcast();
  std::unordered_map<uint64_t, StrongBinder> held;
  for (auto& [node, entry] : entries) held.emplace(node, std::move(entry.binder));
  return held;
}

}  // namespace binder_host
