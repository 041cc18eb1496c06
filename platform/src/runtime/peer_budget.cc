#include "runtime/peer_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "runtime/limits.h"
#include "transport/wire_format.h"

namespace binder_host {
namespace {

size_t Index(PeerResource resource) { return static_cast<size_t>(resource); }

// The machine's memory, read once.
uint64_t MachineMemory() {
  static const uint64_t bytes = [] {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
  }();
  return bytes;
}

bool AllZero(const PeerAmounts& amounts) {
  return std::all_of(amounts.begin(), amounts.end(), [](uint64_t v) { return v == 0; });
}

}  // namespace

PeerCharge& PeerCharge::operator=(PeerCharge&& other) noexcept {
  if (this == &other) return *this;
  Release();
  budget_ = other.budget_;
  pid_ = other.pid_;
  uid_ = other.uid_;
  amounts_ = other.amounts_;
  other.budget_ = nullptr;
  other.amounts_ = {};
  return *this;
}

bool PeerCharge::Resize(PeerResource resource, uint64_t amount) {
  if (budget_ == nullptr) return false;
  PeerAmounts wanted = amounts_;
  wanted[Index(resource)] = amount;
  return budget_->Change(*this, wanted);
}

void PeerCharge::Release() {
  if (budget_ == nullptr) return;
  (void)budget_->Change(*this, PeerAmounts{});
  budget_ = nullptr;
}

PeerBudget& PeerBudget::Get() {
  static PeerBudget* budget = new PeerBudget();
  return *budget;
}

uint64_t PeerBudget::DescriptorLimit() const {
  if (fixed_nofile_ != 0) return fixed_nofile_;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur;
}

PeerCaps PeerBudget::CapsFor(PeerResource resource, uint64_t descriptor_limit) {
  // Below 64 descriptors the caps shrink no further (the kernel's own limit, and the
  // listener's shedding of what it cannot take, govern there); above 2^20 no process can go.
  const uint64_t f = std::clamp<uint64_t>(descriptor_limit, 64, uint64_t{1} << 20);
  constexpr uint64_t kRingsPerPid = kMaxCallConnectionsPerPeer;
  switch (resource) {
    case PeerResource::kDescriptors:
      // One pid: a whole session (its two control sockets and 32 call connections) and its
      // hellos fit in 64.
      return {std::clamp<uint64_t>(f / 16, 16, 64), std::max<uint64_t>(32, f / 4),
              std::max<uint64_t>(64, f / 2)};
    case PeerResource::kAccepted:
      return {kMaxAcceptedPerPeer, std::max<uint64_t>(32, f / 8), std::max<uint64_t>(64, f / 4)};
    case PeerResource::kPendingHellos:
      return {kMaxPendingHellosPerPeer, std::max<uint64_t>(16, f / 16),
              std::max<uint64_t>(32, f / 8)};
    case PeerResource::kInFlightFds: {
      // One whole message of the largest kind always fits, two where the limit leaves room.
      const uint64_t pid =
          std::max<uint64_t>(kMaxFdsPerMessage, std::min<uint64_t>(kMaxFdsInFlightPerPeer, f / 4));
      return {pid, std::max(pid, f / 8), std::max(pid, f / 4)};
    }
    case PeerResource::kRingBytes: {
      // Memory, not descriptors (each ring is one descriptor of those above too): one
      // session's worth per pid; a quarter of the machine's memory per uid and half in all,
      // at least 128 and 256 rings.
      const uint64_t memory = MachineMemory();
      return {kRingsPerPid * kRingMappingBytes,
              std::max<uint64_t>(4 * kRingsPerPid * kRingMappingBytes, memory / 4),
              std::max<uint64_t>(8 * kRingsPerPid * kRingMappingBytes, memory / 2)};
    }
    case PeerResource::kMonitors:
      return {2, 6, 8};
    case PeerResource::kWaitingCalls:
      // Each holds a thread for up to 2 s: a small pool keeps threads for everyone else.
      return {1, 2, 4};
    case PeerResource::kParkedHellos:
      // Each also holds its connection's two descriptors (charged on the connection).
      return {kMaxParkedHellosPerPeer, std::max<uint64_t>(16, std::min<uint64_t>(64, f / 16)),
              std::max<uint64_t>(32, std::min<uint64_t>(128, f / 8))};
    case PeerResource::kPendingIntroductions:
      // A reference each, no descriptor.
      return {kMaxPendingIntroductionsPerPeer, uint64_t{4} * kMaxPendingIntroductionsPerPeer,
              uint64_t{16} * kMaxPendingIntroductionsPerPeer};
    case PeerResource::kSessions: {
      // Each holds at least its two control sockets.
      const PeerCaps fds = CapsFor(PeerResource::kDescriptors, f);
      return {kMaxSessionsPerPeer, fds.per_uid / 2, fds.total / 2};
    }
    case PeerResource::kCount:
      break;
  }
  return {0, 0, 0};
}

PeerCharge PeerBudget::Charge(pid_t pid, uid_t uid, const PeerAmounts& amounts) {
  PeerCharge charge;
  charge.budget_ = this;
  charge.pid_ = pid;
  charge.uid_ = uid;
  if (!Change(charge, amounts)) charge.budget_ = nullptr;
  return charge;
}

bool PeerBudget::Change(PeerCharge& charge, const PeerAmounts& amounts) {
  // Caps are read before the lock: a system call, and the same for every resource.
  const uint64_t limit = DescriptorLimit();
  MutexLock lock(mu_);
  PeerAmounts& pid = by_pid_[charge.pid_];
  PeerAmounts& uid = by_uid_[charge.uid_];
  bool within = true;
  for (size_t i = 0; i < kPeerResourceCount && within; ++i) {
    const uint64_t was = charge.amounts_[i];
    const uint64_t now = amounts[i];
    if (now <= was) continue;  // giving back is always allowed
    const uint64_t more = now - was;
    const PeerCaps caps = CapsFor(static_cast<PeerResource>(i), limit);
    within = pid[i] + more <= caps.per_pid && uid[i] + more <= caps.per_uid &&
             total_[i] + more <= caps.total;
  }
  if (within) {
    for (size_t i = 0; i < kPeerResourceCount; ++i) {
      pid[i] = pid[i] - charge.amounts_[i] + amounts[i];
      uid[i] = uid[i] - charge.amounts_[i] + amounts[i];
      total_[i] = total_[i] - charge.amounts_[i] + amounts[i];
    }
    charge.amounts_ = amounts;
  }
  if (AllZero(pid)) by_pid_.erase(charge.pid_);
  if (AllZero(uid)) by_uid_.erase(charge.uid_);
  return within;
}

uint64_t PeerBudget::HeldByPid(PeerResource resource, pid_t pid) const {
  MutexLock lock(mu_);
  auto it = by_pid_.find(pid);
  return it == by_pid_.end() ? 0 : it->second[Index(resource)];
}

uint64_t PeerBudget::HeldByUid(PeerResource resource, uid_t uid) const {
  MutexLock lock(mu_);
  auto it = by_uid_.find(uid);
  return it == by_uid_.end() ? 0 : it->second[Index(resource)];
}

uint64_t PeerBudget::HeldInAll(PeerResource resource) const {
  MutexLock lock(mu_);
  return total_[Index(resource)];
}

}  // namespace binder_host
