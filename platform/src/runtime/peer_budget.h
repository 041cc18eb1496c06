// What peer processes hold of this process, counted against their kernel identity: every
// resource a peer makes us keep (descriptors of its connections, hellos we wait for,
// descriptors in messages it has not finished, ring memory, monitor slots, sessions) is
// charged to its pid, and the pids of one uid together to that uid, with a cap per pid, per
// uid and in all. However many sessions, connections or tokens a peer uses, it gets no more.
//
// The caps follow this process's own descriptor limit (RLIMIT_NOFILE, read at each charge, so
// a limit changed at run time counts from the next charge) and leave a reserve: descriptors
// charged to peers stay below half of it, one uid below a quarter, one pid below a sixteenth
// (at most 64, one full session and its hellos); ring memory follows the machine's memory
// (one session's 32 rings per pid). So while any one process holds all it may,
// another process of its uid still has room, and while any one uid holds all it may, a process
// of another uid still has room; the other half stays for the process's own files and
// connections and for descriptors in flight. CapsFor() is the table (platform/README.md
// "Limits" lists it for users).
//
// A charge is a PeerCharge: an RAII token that gives back what it holds when it goes, so that
// whatever owns the resource (a connection, a monitor) owns its charge too and nothing is
// counted twice or forgotten. Charging is all or nothing: a refused charge holds nothing.
//
// Threads: any. `mu_` guards the counts; it is the last lock of lock_order.h: it may be taken
// under any other, and nothing is taken, no user code runs and nothing blocks under it.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <array>
#include <unordered_map>

#include "base/mutex.h"

namespace binder_host {

enum class PeerResource : uint8_t {
  kDescriptors,    // long-lived descriptors: accepted connections, call connections, monitors
  kAccepted,       // connections a listener keeps (hello pending or session running)
  kPendingHellos,  // accepted connections whose hello has not come
  kInFlightFds,    // descriptors held in messages the peer began and has not finished
  kRingBytes,      // address space of the peer's shared-memory call connections
  kMonitors,       // call monitors attached
  kSessions,       // sessions (one per pid)
  kWaitingCalls,   // calls holding a thread while they wait for their object's introduction
  // For the hand-over's tables (introduction_table.h), charged to the process that makes us
  // keep them: hellos parked until their introduction, to their sender; introductions pending
  // until their receiver comes, to the middle that sent them.
  kParkedHellos,
  kPendingIntroductions,
  kCount,
};
inline constexpr size_t kPeerResourceCount = static_cast<size_t>(PeerResource::kCount);

struct PeerCaps {
  uint64_t per_pid;
  uint64_t per_uid;
  uint64_t total;
};

// Amounts of each resource, charged together.
using PeerAmounts = std::array<uint64_t, kPeerResourceCount>;

class PeerBudget;

class PeerCharge {
 public:
  PeerCharge() = default;
  PeerCharge(PeerCharge&& other) noexcept { *this = std::move(other); }
  PeerCharge& operator=(PeerCharge&& other) noexcept;
  PeerCharge(const PeerCharge&) = delete;
  PeerCharge& operator=(const PeerCharge&) = delete;
  ~PeerCharge() { Release(); }

  // Whether the charge was granted (a refused or released one holds nothing).
  bool ok() const { return budget_ != nullptr; }
  pid_t pid() const { return pid_; }
  uid_t uid() const { return uid_; }
  uint64_t amount(PeerResource resource) const { return amounts_[static_cast<size_t>(resource)]; }
  // Changes how much of `resource` this charge holds; false (and unchanged) when more would
  // pass a cap. Only on a granted charge.
  bool Resize(PeerResource resource, uint64_t amount);
  // Gives everything back now.
  void Release();

 private:
  friend class PeerBudget;
  PeerBudget* budget_ = nullptr;
  pid_t pid_ = -1;
  uid_t uid_ = static_cast<uid_t>(-1);
  PeerAmounts amounts_{};
};

class PeerBudget {
 public:
  // The process's budget, made on first use and never destroyed (charges may be given back
  // by threads that outlive static destructors).
  static PeerBudget& Get();

  // fixed_nofile: caps as for that descriptor limit instead of the process's (tests); 0 reads
  // RLIMIT_NOFILE at each charge.
  explicit PeerBudget(uint64_t fixed_nofile = 0) : fixed_nofile_(fixed_nofile) {}

  // Charges `amounts` to `pid` and its `uid`: a granted charge, or a refused one (!ok()) when
  // any amount would pass its cap for the pid, the uid or in all.
  PeerCharge Charge(pid_t pid, uid_t uid, const PeerAmounts& amounts) EXCLUDES(mu_);
  PeerCharge Charge(pid_t pid, uid_t uid, PeerResource resource, uint64_t amount) EXCLUDES(mu_) {
    PeerAmounts amounts{};
    amounts[static_cast<size_t>(resource)] = amount;
    return Charge(pid, uid, amounts);
  }
  // For the session table and the hand-over (session_table.h, introduction_table.h): a
  // process has at most one session with us; a parked hello, a pending introduction.
  PeerCharge ChargeSession(pid_t pid, uid_t uid) EXCLUDES(mu_) {
    return Charge(pid, uid, PeerResource::kSessions, 1);
  }
  PeerCharge ChargeParkedHello(pid_t pid, uid_t uid) EXCLUDES(mu_) {
    return Charge(pid, uid, PeerResource::kParkedHellos, 1);
  }
  PeerCharge ChargePendingIntroduction(pid_t middle_pid, uid_t middle_uid) EXCLUDES(mu_) {
    return Charge(middle_pid, middle_uid, PeerResource::kPendingIntroductions, 1);
  }

  // The caps in force now, and the table they come from.
  PeerCaps Caps(PeerResource resource) const { return CapsFor(resource, DescriptorLimit()); }
  static PeerCaps CapsFor(PeerResource resource, uint64_t descriptor_limit);

  // What is charged now (tests, diagnostics).
  uint64_t HeldByPid(PeerResource resource, pid_t pid) const EXCLUDES(mu_);
  uint64_t HeldByUid(PeerResource resource, uid_t uid) const EXCLUDES(mu_);
  uint64_t HeldInAll(PeerResource resource) const EXCLUDES(mu_);

 private:
  friend class PeerCharge;
  uint64_t DescriptorLimit() const;
  // Moves `charge` from its amounts to `amounts`; false (nothing changed) over a cap.
  bool Change(PeerCharge& charge, const PeerAmounts& amounts) EXCLUDES(mu_);

  const uint64_t fixed_nofile_;
  mutable Mutex mu_;
  std::unordered_map<pid_t, PeerAmounts> by_pid_ GUARDED_BY(mu_);
  std::unordered_map<uid_t, PeerAmounts> by_uid_ GUARDED_BY(mu_);
  PeerAmounts total_ GUARDED_BY(mu_){};
};

}  // namespace binder_host
