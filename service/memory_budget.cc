#include "service/memory_budget.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

#include "service/service_errors.h"

namespace algo_service {
namespace {

using binder_host::MutexLock;

constexpr uint64_t kMiB = uint64_t{1} << 20;
// What the runtime's caches may keep per binder thread (platform/README.md, "Memory per
// call"), with room for the thread's stack.
constexpr uint64_t kPerBinderThread = 6 * kMiB;
constexpr uint64_t kPerWorker = kMiB / 4;
constexpr uint64_t kBase = 16 * kMiB;
// A call of at most this share of the calls' budget never queues behind a larger one.
constexpr uint64_t kSmallShare = 64;

// A cgroup limit as its file writes it: a number, or "max" / a huge v1 value for none.
bool ReadLimit(const std::string& path, uint64_t* limit) {
  std::ifstream file(path);
  std::string text;
  if (!(file >> text) || text == "max") return false;
  char* end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || v >= (uint64_t{1} << 62)) return false;
  *limit = v;
  return true;
}

// The lowest memory limit of the cgroups this process is in (0: none).
uint64_t CgroupLimit() {
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line;
  uint64_t lowest = 0;
  auto take = [&](uint64_t v) { lowest = lowest == 0 ? v : std::min(lowest, v); };
  while (std::getline(cgroups, line)) {
    // v2: "0::/path"; v1: "N:memory:/path" (or a list of controllers with memory in it).
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    uint64_t v = 0;
    if (controllers.empty()) {
      // Every level from ours up to the root may limit us.
      for (;;) {
        if (ReadLimit("/sys/fs/cgroup" + path + "/memory.max", &v)) take(v);
        if (path.empty() || path == "/") break;
        size_t slash = path.rfind('/');
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
      }
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      if (ReadLimit("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes", &v)) take(v);
    }
  }
  return lowest;
}

uint64_t MachineMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

}  // namespace

std::string MiBText(uint64_t bytes) { return std::to_string((bytes + kMiB - 1) / kMiB) + " MiB"; }

MemoryBudget::MemoryBudget(uint64_t total, uint64_t reserved, std::chrono::milliseconds wait)
    : total_(total), reserved_(std::min(reserved, total)), wait_(wait) {}

MemoryBudget::Grant::Grant(Grant&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Grant& MemoryBudget::Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void MemoryBudget::Grant::Release() {
  if (budget_ != nullptr) budget_->Give(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

void MemoryBudget::SetReclaimer(Reclaimer* reclaimer) {
  MutexLock lock(mu_);
  reclaimer_ = reclaimer;
}

BufferStatus MemoryBudget::Take(uint64_t bytes, const std::string& what, Grant* grant) {
  Waiter waiter;
  for (;;) {
    Reclaimer* reclaimer = nullptr;
    uint64_t over = 0;
    {
      MutexLock lock(mu_);
      BufferStatus refusal;
      bool granted = false;
      over = TurnLocked(bytes, what, &waiter, &refusal, &granted);
      if (!refusal.ok()) return refusal;
      if (granted) break;
      // Meanwhile no mapping is kept anew (RoomLocked is 0), so what is given back stays free.
      reclaimer = reclaimer_;
      ++reclaiming_;
    }
    reclaimer->Reclaim(over);
    MutexLock lock(mu_);
    --reclaiming_;
  }
  *grant = Grant(this, bytes);
  return BufferStatus::Ok();
}

uint64_t MemoryBudget::TurnLocked(uint64_t bytes, const std::string& what, Waiter* waiter,
                                  BufferStatus* refusal, bool* granted) {
  const uint64_t share = for_calls();
  if (bytes > share) {
    ++refused_;
    *refusal = {kOverBudget, what + " need " + MiBText(bytes) +
                                 " of the service's memory, more than its budget leaves for "
                                 "calls (" +
                                 MiBText(share) + " of " + MiBText(total_) + ", --memory-budget)"};
    return 0;
  }
  waiter->small = bytes <= share / kSmallShare;
  // Kept mappings do not make a call wait: they are given back (below) once it may run.
  auto fits = [&]() REQUIRES(mu_) { return in_use_ + bytes <= share; };
  // First come, first served: only the oldest large waiter may take what came free.
  auto my_turn = [&]() REQUIRES(mu_) {
    if (!fits()) return false;
    if (waiter->small) return true;
    return waiter->registered ? queue_.front() == waiter->ticket : queue_.empty();
  };
  if (!my_turn()) {
    if (!waiter->registered) {
      // A stopping service lets its running calls finish, but none starts waiting.
      if (closed_) {
        *refusal = {kOverBudget, "the service is stopping"};
        return 0;
      }
      ++waited_;
      ++waiting_;
      waiter->registered = true;
      waiter->ticket = next_ticket_++;
      if (!waiter->small) queue_.push_back(waiter->ticket);
      waiter->deadline = std::chrono::steady_clock::now() + wait_;
    }
    while (!closed_ && !my_turn()) {
      if (!changed_.WaitUntil(mu_, waiter->deadline)) break;
    }
    if (!my_turn()) {
      LeaveLocked(waiter);
      if (closed_) {
        *refusal = {kOverBudget, "the service is stopping"};
        return 0;
      }
      ++refused_;
      *refusal = {kOverBudget, what + " need " + MiBText(bytes) +
                                   " of the service's memory; waited " +
                                   std::to_string(wait_.count()) + " ms while running calls held " +
                                   MiBText(in_use_) + " of the " + MiBText(share) +
                                   " its budget leaves for calls (" + MiBText(total_) +
                                   ", --memory-budget; --memory-wait)"};
      return 0;
    }
  }
  // It may run: what it needs beyond what is free comes out of the kept mappings first.
  if (in_use_ + kept_ + bytes > share && reclaimer_ != nullptr) {
    return in_use_ + kept_ + bytes - share;
  }
  LeaveLocked(waiter);
  in_use_ += bytes;
  peak_ = std::max(peak_, in_use_);
  *granted = true;
  return 0;
}

void MemoryBudget::LeaveLocked(Waiter* waiter) {
  if (!waiter->registered) return;
  waiter->registered = false;
  --waiting_;
  if (!waiter->small) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), waiter->ticket));
    // The next one in line may fit where this one did not.
    changed_.Broadcast();
  }
}

bool MemoryBudget::MayKeepLocked() const { return !closed_ && waiting_ == 0 && reclaiming_ == 0; }

uint64_t MemoryBudget::RoomLocked() const {
  if (!MayKeepLocked()) return 0;
  const uint64_t held = in_use_ + kept_;
  const uint64_t share = for_calls();
  return held >= share ? 0 : share - held;
}

bool MemoryBudget::KeepLocked(uint64_t bytes) {
  if (bytes > RoomLocked()) return false;
  kept_ += bytes;
  return true;
}

void MemoryBudget::UnkeepLocked(uint64_t bytes) {
  kept_ -= std::min(bytes, kept_);
  changed_.Broadcast();
}

void MemoryBudget::Give(uint64_t bytes) {
  {
    MutexLock lock(mu_);
    in_use_ -= std::min(bytes, in_use_);
  }
  changed_.Broadcast();
}

void MemoryBudget::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  changed_.Broadcast();
}

bool MemoryBudget::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

MemoryBudget::Usage MemoryBudget::usage() const {
  MutexLock lock(mu_);
  Usage u;
  u.total = total_;
  u.reserved = reserved_;
  u.in_use = in_use_;
  u.peak = peak_;
  u.waiting = waiting_;
  u.waited = waited_;
  u.refused = refused_;
  u.kept = kept_;
  return u;
}

uint64_t MemoryReserve(int threads, int workers) {
  return kBase + static_cast<uint64_t>(std::max(threads, 1)) * kPerBinderThread +
         static_cast<uint64_t>(std::max(workers, 1)) * kPerWorker;
}

uint64_t DefaultMemoryBudget(std::string* source) {
  const uint64_t machine = MachineMemory();
  const uint64_t cgroup = CgroupLimit();
  if (cgroup != 0 && (machine == 0 || cgroup / 4 * 3 < machine / 4)) {
    *source = "3/4 of the cgroup's memory limit of " + MiBText(cgroup);
    return cgroup / 4 * 3;
  }
  if (machine == 0) {
    *source = "a fixed 1 GiB (the machine's memory is unknown)";
    return uint64_t{1} << 30;
  }
  *source = "a quarter of the machine's " + MiBText(machine);
  return machine / 4;
}

}  // namespace algo_service
