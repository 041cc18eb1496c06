/*
 * Sums owed references per node, so an Add of 2 and then 3 leaves Take as one entry of 5. pending_
 * changes under the same lock as the counts, which keeps the two in step.
 */
#include "runtime/release_queue.h"

namespace binder_host {

void ReleaseQueue::Add(uint64_t node, uint32_t count) {
  MutexLock lock(mu_);
  counts_[node] += count;
  pending_.store(true, std::memory_order_relaxed);
}

std::vector<ReleaseEntry> ReleaseQueue::Take() {
  std::vector<ReleaseEntry> entries;
  MutexLock lock(mu_);
  if (counts_.empty()) return entries;
  entries.reserve(counts_.size());
  for (const auto& [node, count] : counts_) entries.push_back({node, count, 0});
  counts_.clear();
  pending_.store(false, std::memory_order_relaxed);
  return entries;
}

void ReleaseQueue::Restore(const std::vector<ReleaseEntry>& entries) {
  MutexLock lock(mu_);
  // Adds instead of assigning, because another thread may have queued more for the node since
  // Take.
  for (const ReleaseEntry& entry : entries) counts_[entry.node] += entry.count;
  pending_.store(true, std::memory_order_relaxed);
}

void ReleaseQueue::Clear() {
  MutexLock lock(mu_);
  counts_.clear();
  pending_.store(false, std::memory_order_relaxed);
}

}  // namespace binder_host
