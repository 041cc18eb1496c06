#include "runtime/command_queue.h"

#include <algorithm>
#include <vector>

namespace binder_host {
namespace {

// Release entries per kRelease message: one packet, which a non-blocking send takes whole.
constexpr size_t kReleasesPerMessage = (kMaxPacketBody / sizeof(ReleaseEntry)) - 1;

// Whether `a` is at or after `b` in the modulo-2^32 count of objects sent home.
bool AtOrAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

}  // namespace

bool CommandQueue::AddIntroduction(const IntroduceBody& body) {
  MutexLock lock(mu_);
  if (ordered_.size() >= kMaxOrdered) return false;
  ordered_.push_back({MessageType::kIntroduce, body});
  pending_.store(true, std::memory_order_release);
  return true;
}

void CommandQueue::AddWithdrawal(const IntroduceBody& body) {
  MutexLock lock(mu_);
  if (ordered_.size() >= kMaxOrdered) return;
  ordered_.push_back({MessageType::kWithdraw, body});
  pending_.store(true, std::memory_order_release);
}

void CommandQueue::AddRelease(uint64_t node, uint32_t count, uint32_t home_sent) {
  MutexLock lock(mu_);
  Release& release = releases_[node];
  release.count += count;
  if (AtOrAfter(home_sent, release.home_sent)) release.home_sent = home_sent;
  pending_.store(true, std::memory_order_release);
}

void CommandQueue::Clear() {
  MutexLock lock(mu_);
  ordered_.clear();
  releases_.clear();
  pending_.store(false, std::memory_order_release);
}

bool CommandQueue::ordered_pending() const {
  MutexLock lock(mu_);
  return !ordered_.empty();
}

binder_status_t CommandQueue::Flush(Channel& channel, uint16_t flags) {
  for (;;) {
    if (!flush_mu_.TryLock()) return STATUS_OK;  // that thread sends ours too, and looks again
    bool blocked = false;
    binder_status_t status = FlushLocked(channel, flags, &blocked);
    flush_mu_.Unlock();
    // Something queued after our last look and before we let go would wait for the sweep:
    // look again unless the channel itself made us stop.
    if (status != STATUS_OK || blocked || !pending()) return status;
  }
}

binder_status_t CommandQueue::FlushLocked(Channel& channel, uint16_t flags, bool* blocked) {
  WireHeader header{};
  header.flags = flags;
  // Introductions and withdrawals one message each, in order; each leaves the queue only once
  // it went.
  for (;;) {
    Ordered next;
    {
      MutexLock lock(mu_);
      if (ordered_.empty()) break;
      next = ordered_.front();
    }
    header.type = static_cast<uint16_t>(next.type);
    header.body_size = sizeof(next.body);
    iovec iov = {&next.body, sizeof(next.body)};
    binder_status_t status = channel.TrySend(header, &iov, 1);
    if (status == STATUS_WOULD_BLOCK) {
      *blocked = true;
      return STATUS_OK;
    }
    if (status != STATUS_OK) return status;
    MutexLock lock(mu_);
    ordered_.pop_front();
  }
  // Then every release, merged.
  std::vector<ReleaseEntry> entries;
  {
    MutexLock lock(mu_);
    if (!ordered_.empty()) {
      // Queued while we sent the last one: it goes first, on the next pass.
      return STATUS_OK;
    }
    entries.reserve(releases_.size());
    for (const auto& [node, release] : releases_) {
      entries.push_back({node, release.count, release.home_sent});
    }
    releases_.clear();
    pending_.store(false, std::memory_order_release);
  }
  header.type = static_cast<uint16_t>(MessageType::kRelease);
  for (size_t at = 0; at < entries.size(); at += kReleasesPerMessage) {
    const size_t n = std::min(kReleasesPerMessage, entries.size() - at);
    header.body_size = static_cast<uint32_t>(n * sizeof(ReleaseEntry));
    iovec iov = {entries.data() + at, header.body_size};
    binder_status_t status = channel.TrySend(header, &iov, 1);
    if (status == STATUS_OK) continue;
    // What did not go waits again (merged with what came meanwhile).
    MutexLock lock(mu_);
    for (size_t i = at; i < entries.size(); ++i) {
      Release& release = releases_[entries[i].node];
      release.count += entries[i].count;
      if (AtOrAfter(entries[i].home_sent, release.home_sent)) {
        release.home_sent = entries[i].home_sent;
      }
    }
    pending_.store(true, std::memory_order_release);
    if (status == STATUS_WOULD_BLOCK) {
      *blocked = true;
      return STATUS_OK;
    }
    return status;
  }
  return STATUS_OK;
}

}  // namespace binder_host
