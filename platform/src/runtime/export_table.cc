/*
 * Keeps, per node, a count of references and one strong reference to the object while that count
 * is above zero. Add raises the count and ReleaseLocked lowers it, whichever arrives first: a
 * surplus release is stored as a debt that a later Add pays off. Release may queue its work until
 * enough objects have come home, and TookHome or ApplyOverdueReleases then drains that queue.
 * Lookups share the entry's object, and the cached one skips the mutex while the generation is
 * unchanged. TakeAll closes the table for good and hands the remaining references to its caller.
 */
#include "runtime/export_table.h"

#include <algorithm>

#include "transport/channel.h"

namespace binder_host {
namespace {

// Whether `a` is at or after `b` in a modulo-2^32 count.
bool AtOrAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

}  // namespace

void ExportTable::Add(LocalBinder* binder, uint64_t node, uint32_t count,
                      std::vector<IntroducedPeer>* introduced) {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    // The peer held it when it introduced others to it: they are served now, ahead of any
    // release of the peer's that came before this count (the peer sent those after them).
    auto waiting = waiting_introductions_.find(node);
    if (waiting != waiting_introductions_.end()) {
      waiting_introduction_count_ -= waiting->second.size();
      if (introduced != nullptr) {
        introduced->insert(introduced->end(), waiting->second.begin(), waiting->second.end());
      }
      waiting_introductions_.erase(waiting);
    }
    auto owed = owed_.find(node);
    // The debt is paid before the entry grows: with 3 owed, a count of 5 clears the debt and adds
    // 2, while a count of 2 leaves 1 owed and creates no entry.
    if (owed != owed_.end()) {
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
  added_.Broadcast();
}

StrongBinder ExportTable::FindOrWait(uint64_t node, Clock::time_point deadline) {
  MutexLock lock(mu_);
  for (;;) {
    if (closed_) return StrongBinder();
    auto it = entries_.find(node);
    if (it != entries_.end() && it->second.count > 0) {
      return StrongBinder::Share(it->second.binder.get());
    }
    // A wake-up may be for another node, so the loop looks again each time. It gives up only when
    // the wait reports false and the deadline has really passed.
    if (!added_.WaitUntil(mu_, deadline) && Clock::now() >= deadline) return StrongBinder();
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
    // Read under the same lock as the entry, since removals bump it there. If the entry goes
    // before the cache is set, the remembered generation is already old and the next lookup
    // misses.
    generation = generation_.load(std::memory_order_relaxed);
  }
  cache.Set(node, found.get(), generation);
  return found;
}

bool ExportTable::AwaitCount(uint64_t node, const IntroducedPeer& receiver) {
  MutexLock lock(mu_);
  if (closed_ || waiting_introduction_count_ >= kMaxWaitingIntroductions) return false;
  waiting_introductions_[node].push_back(receiver);
  ++waiting_introduction_count_;
  return true;
}

void ExportTable::ForgetReceiver(const IntroducedPeer& receiver) {
  MutexLock lock(mu_);
  for (auto it = waiting_introductions_.begin(); it != waiting_introductions_.end();) {
    auto& list = it->second;
    const size_t before = list.size();
    list.erase(std::remove(list.begin(), list.end(), receiver), list.end());
    // The same receiver can be queued more than once for a node, so the total falls by the number
    // actually removed.
    waiting_introduction_count_ -= before - list.size();
    it = list.empty() ? waiting_introductions_.erase(it) : std::next(it);
  }
}

void ExportTable::ReleaseLocked(uint64_t node, uint32_t count, uint32_t floor,
                                std::vector<StrongBinder>* dropped) {
  auto it = entries_.find(node);
  uint32_t held = it == entries_.end() ? 0 : it->second.count;
  // With 3 held, a release of 5 and a floor of 1 removes 2 and keeps 1. With a floor of 0 it
  // removes all 3 and records 2 as owed.
  uint32_t keep = std::min(floor, held);
  uint32_t release = std::min(count, held - keep);
  if (floor == 0 && count > held && (owed_.count(node) != 0 || owed_.size() < kMaxOwed)) {
    uint32_t& owed = owed_[node];
    // Summed in 64 bits, so that the debt stops at the 32-bit maximum instead of wrapping to a
    // small number.
    owed = std::min<uint64_t>(uint64_t{owed} + (count - held), UINT32_MAX);
  }
  if (it == entries_.end()) return;
  it->second.count -= release;
  if (it->second.count == 0) {
    dropped->push_back(std::move(it->second.binder));
    entries_.erase(it);
    generation_.fetch_add(1, std::memory_order_release);
  }
}

void ExportTable::Release(uint64_t node, uint32_t count, uint32_t home_sent, uint32_t floor) {
  // Declared before the lock, so it is destroyed after the lock is released.
  std::vector<StrongBinder> dropped;  // may run the objects' onDestroy: dropped after the lock
  MutexLock lock(mu_);
  if (closed_) return;
  // The signed difference survives wrap-around: 4 taken against 6 sent gives -2 and waits, while 1
  // taken against 4294967295 sent gives 2 and applies.
  if (!AtOrAfter(home_taken_, home_sent) && waiting_releases_.size() < kMaxWaitingReleases) {
    waiting_releases_.push_back({node, count, home_sent, floor,
                                 Clock::now() + std::chrono::milliseconds(kMessageDeadlineMs)});
    releases_waiting_.store(true, std::memory_order_release);
    return;
  }
  ReleaseLocked(node, count, floor, &dropped);
}

void ExportTable::Unexport(uint64_t node, uint32_t count) {
  std::vector<StrongBinder> dropped;
  MutexLock lock(mu_);
  if (!closed_) ReleaseLocked(node, count, /*floor=*/0, &dropped);
}

void ExportTable::ApplyWaitingLocked(Clock::time_point now, std::vector<StrongBinder>* dropped) {
  // In the order they came: a later release of the same node never goes before an earlier one.
  size_t kept = 0;
  bool stop = false;
  for (size_t i = 0; i < waiting_releases_.size(); ++i) {
    WaitingRelease& w = waiting_releases_[i];
    if (!stop && (AtOrAfter(home_taken_, w.home_sent) || now >= w.deadline)) {
      ReleaseLocked(w.node, w.count, w.floor, dropped);
    } else {
      // The first release that must wait holds back those behind it, even if their own condition
      // is met. Kept ones are shifted down in place.
      stop = true;
      waiting_releases_[kept++] = w;
    }
  }
  waiting_releases_.resize(kept);
  releases_waiting_.store(kept > 0, std::memory_order_release);
}

void ExportTable::TookHome(uint32_t n) {
  std::vector<StrongBinder> dropped;
  MutexLock lock(mu_);
  home_taken_ += n;
  // The earliest possible time never reaches a deadline, so only the count of objects taken in can
  // free a release here.
  if (!waiting_releases_.empty()) ApplyWaitingLocked(Clock::time_point::min(), &dropped);
}

void ExportTable::ApplyOverdueReleases(Clock::time_point now) {
  std::vector<StrongBinder> dropped;
  MutexLock lock(mu_);
  if (!waiting_releases_.empty()) ApplyWaitingLocked(now, &dropped);
}

std::unordered_map<uint64_t, StrongBinder> ExportTable::TakeAll() {
  std::unordered_map<uint64_t, Entry> entries;
  {
    MutexLock lock(mu_);
    closed_ = true;
    entries.swap(entries_);
    owed_.clear();
    waiting_introductions_.clear();
    waiting_introduction_count_ = 0;
    waiting_releases_.clear();
    releases_waiting_.store(false, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_release);
  }
  // Wakes threads in FindOrWait, which see the closed flag and return empty without waiting out
  // their deadline.
  added_.Broadcast();
  std::unordered_map<uint64_t, StrongBinder> held;
  for (auto& [node, entry] : entries) held.emplace(node, std::move(entry.binder));
  return held;
}

}  // namespace binder_host
