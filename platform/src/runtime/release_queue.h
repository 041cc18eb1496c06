// References to a peer's objects that we owe it: counts that dead proxies gave back, waiting
// to go out in one kRelease. They go at once when the peer's pool can read its control
// connection, else with our next message to it; dropping a reference never blocks.
//
// Owned by a session. `mu_` (a leaf, see lock_order.h) guards the counts; any thread.
#pragma once

#include <stdint.h>

#include <atomic>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "transport/wire_format.h"

namespace binder_host {

class ReleaseQueue {
 public:
  void Add(uint64_t node, uint32_t count) EXCLUDES(mu_);
  // Everything owed, emptied.
  std::vector<ReleaseEntry> Take() EXCLUDES(mu_);
  // Puts back what could not be sent.
  void Restore(const std::vector<ReleaseEntry>& entries) EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);
  // A cheap look before a send: whether anything may be owed.
  bool pending() const { return pending_.load(std::memory_order_relaxed); }

 private:
  Mutex mu_;
  std::unordered_map<uint64_t, uint32_t> counts_ GUARDED_BY(mu_);
  std::atomic<bool> pending_{false};
};

}  // namespace binder_host
