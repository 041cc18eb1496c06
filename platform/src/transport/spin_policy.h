// Whether a thread about to block for a connection's next message first polls without
// blocking, and for how long. Sleeping and being woken costs each side several microseconds,
// more than a short call's own work: when the answer usually comes sooner than that, polling
// for it is cheaper. It never changes what is received, only when.
//
// The window follows how soon this connection's messages usually come (TurnaroundEstimate),
// within a cap scaled by the share the CPUs allow (SpinShare, SpinCapNs): polling takes a
// CPU, which pays only while a CPU is free for the peer to answer on. The share steps down as the
// CPUs this process may use (its affinity, capped by its cgroup's CPU quota) fill with the threads
// it runs in calls, or as the machine fills with runnable threads; it is 0 on a process allowed one
// CPU. BINDER_SPIN=on|off forces it to all or nothing (read once per process); unset or anything
// else is auto.
//
// Threads: SpinShareNow from any thread (atomics; one caller at a time refreshes the sample);
// a TurnaroundEstimate belongs to one connection's reader (its channel's read lock).
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace binder_host {

enum class SpinMode { kAuto, kOn, kOff };

// "on", "off"; anything else (or null) is auto.
inline SpinMode ParseSpinMode(const char* value) {
  if (value == nullptr) return SpinMode::kAuto;
  if (strcmp(value, "on") == 0) return SpinMode::kOn;
  if (strcmp(value, "off") == 0) return SpinMode::kOff;
  return SpinMode::kAuto;
}
// BINDER_SPIN, read on first use.
SpinMode SpinModeSetting();

// One sample of what the rule looks at.
struct SpinLoad {
  // CPUs this process may run on: its affinity, capped by its cgroup's cpu.max quota / period
  // (a fraction where the quota is one).
  double allowed_cpus = 1;
  // This process's threads that waited for a message in the last sample period (callers and
  // the pool threads that read a connection of their own): each polls, or works, on a CPU.
  int active_threads = 1;
  // Runnable threads on the machine (smoothed over the last samples) and its CPUs (0:
  // unknown, the machine is left out).
  int machine_running = 0;
  int online_cpus = 0;
};

// Below this many active threads per allowed CPU the whole window is used, from this many on
// none, linearly between: the threads' polls (and their peers' answers) need those CPUs.
inline constexpr double kOwnFullPerCpu = 0.5;
inline constexpr double kOwnNonePerCpu = 1.5;
// The same for the machine's runnable threads per CPU: other processes' threads share our
// CPUs with the scheduler's balance, and more gently so, since they are spread over all CPUs.
inline constexpr double kMachineFullPerCpu = 1.0;
inline constexpr double kMachineNonePerCpu = 3.0;

// The CPUs a process may use: its affinity, capped by its quota in CPUs (0: no quota).
inline double AllowedCpus(int affinity_cpus, double quota_cpus) {
  const double affinity = affinity_cpus > 0 ? affinity_cpus : 1;
  return quota_cpus > 0 ? std::min(affinity, quota_cpus) : affinity;
}

// The share of the window the rule allows, in [0, 1].
inline double SpinShare(SpinMode mode, const SpinLoad& load) {
  if (mode != SpinMode::kAuto) return mode == SpinMode::kOn ? 1.0 : 0.0;
  // One CPU (or less): the peer needs the one we would take.
  if (load.allowed_cpus <= 1.0) return 0.0;
  auto step = [](double per_cpu, double full, double none) {
    return std::clamp((none - per_cpu) / (none - full), 0.0, 1.0);
  };
  const int active = std::max(load.active_threads, 1);
  double share = step(active / load.allowed_cpus, kOwnFullPerCpu, kOwnNonePerCpu);
  if (load.machine_running > 0 && load.online_cpus > 0) {
    share = std::min(share, step(static_cast<double>(load.machine_running) / load.online_cpus,
                                 kMachineFullPerCpu, kMachineNonePerCpu));
  }
  return share;
}

// The longest poll a share allows: the share of the longest window, 0 below a microsecond
// (not worth a poll). The cap, not the window, is what scales: a connection whose answers
// come within it still waits for them as long as they usually take, and a crowded CPU cuts
// the long polls first, which are the ones that keep a CPU from others the longest.
inline int64_t SpinCapNs(int64_t max_window_ns, double share) {
  const auto cap = static_cast<int64_t>(static_cast<double>(max_window_ns) * share);
  return cap < 1000 ? 0 : cap;
}

// Reading the cgroup v2 CPU quota. Pure, for the tests: the sampler hands them the texts.
// CPUs a cpu.max file's text allows ("150000 100000" -> 1.5); 0 for no cap ("max ...") or a
// text that is not one.
double CpuMaxCpus(const std::string& text);
// This process's cgroup v2 path from /proc/self/cgroup's text (the "0::" line), or "".
std::string CgroupV2Path(const std::string& proc_self_cgroup);
// The cgroup2 hierarchy in /proc/self/mountinfo's text: where it is mounted and which of its
// directories is the mount's root; false when none is mounted.
bool Cgroup2Mount(const std::string& mountinfo, std::string* mount_point, std::string* root);

// Counts the distinct threads that note a wait in each period: a thread's first wait of a
// period costs one atomic add on a shared line, the others one thread-local comparison.
// Roll() closes the period and answers its count. Threads: Note from any thread; Roll by one
// thread at a time (a wait noted while a period closes may count in the next).
class ActiveThreads {
 public:
  void Note();
  int Roll();

 private:
  std::atomic<uint64_t> period_{1};
  std::atomic<int> counts_[2] = {};
};

// The share for a wait starting now, and the wait is noted as this thread's: the sample
// (affinity and the machine's running threads every kSpinSampleNs, the cgroup quota every
// kQuotaSampleNs, the active threads of the period just ended) is refreshed by whichever
// caller finds it stale.
inline constexpr int64_t kSpinSampleNs = 100'000'000;
inline constexpr int64_t kQuotaSampleNs = 1'000'000'000;
double SpinShareNow(int64_t now_ns);

// Steady clock, ns.
int64_t SpinClockNs();

// How long one connection's reader has recently waited for its next message (from starting
// to wait to its first packet), smoothed; the poll window follows it.
class TurnaroundEstimate {
 public:
  // Longest poll before blocking.
  static constexpr int64_t kMaxWindowNs = 50'000;
  // A wait counts as at most this much, so that one slow answer turns polling off for a few
  // waits, not for many.
  static constexpr int64_t kMaxSampleNs = 4 * kMaxWindowNs;

  // Poll for this long, then block; 0: block at once (the expected wait is longer than the
  // cap can cover). Before any wait was seen: the cap. `cap_ns`: the longest poll allowed now
  // (SpinCapNs), at most kMaxWindowNs.
  int64_t WindowNs(int64_t cap_ns = kMaxWindowNs) const {
    cap_ns = std::min(cap_ns, kMaxWindowNs);
    if (cap_ns <= 0) return 0;
    if (smoothed_ns_ < 0) return cap_ns;
    if (smoothed_ns_ > cap_ns) return 0;
    // Twice the usual wait covers most of its spread around the mean.
    return std::min(cap_ns, 2 * smoothed_ns_);
  }
  void Note(int64_t waited_ns) {
    const int64_t sample = std::clamp<int64_t>(waited_ns, 0, kMaxSampleNs);
    // Each new wait weighs 1/8, as round-trip estimates usually do.
    smoothed_ns_ = smoothed_ns_ < 0 ? sample : smoothed_ns_ + (sample - smoothed_ns_) / 8;
  }

 private:
  int64_t smoothed_ns_ = -1;  // -1: no wait seen yet
};

}  // namespace binder_host
