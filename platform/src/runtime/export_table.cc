#include "runtime/export_table.h"

#include <algorithm>

namespace binder_host {

void ExportTable::Add(LocalBinder* binder, uint64_t node, uint32_t count) {
  MutexLock lock(mu_);
  Entry& entry = entries_[node];
  if (entry.count == 0) entry.binder = StrongBinder::Share(binder);
  entry.count += count;
}

StrongBinder ExportTable::Find(uint64_t node) {
  MutexLock lock(mu_);
  auto it = entries_.find(node);
  if (it == entries_.end() || it->second.count == 0) return StrongBinder();
  return StrongBinder::Share(it->second.binder.get());
}

void ExportTable::Release(uint64_t node, uint32_t count, uint32_t floor) {
  StrongBinder last;  // may run the object's onDestroy: dropped after the lock
  {
    MutexLock lock(mu_);
    auto it = entries_.find(node);
    if (it == entries_.end()) return;
    uint32_t keep = std::min(floor, it->second.count);
    uint32_t release = std::min(count, it->second.count - keep);
    it->second.count -= release;
    if (it->second.count == 0) {
      last = std::move(it->second.binder);
      entries_.erase(it);
    }
  }
}

std::unordered_map<uint64_t, StrongBinder> ExportTable::TakeAll() {
  std::unordered_map<uint64_t, Entry> entries;
  {
    MutexLock lock(mu_);
    entries.swap(entries_);
  }
  std::unordered_map<uint64_t, StrongBinder> held;
  for (auto& [node, entry] : entries) held.emplace(node, std::move(entry.binder));
  return held;
}

}  // namespace binder_host
