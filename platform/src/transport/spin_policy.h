// Whether a thread about to block for a connection's next message first polls the socket
// without blocking, and for how long. Sleeping and being woken costs each side several
// microseconds, more than a short call's own work: when the answer usually comes sooner than
// that, polling for it is cheaper. It never changes what is received, only when.
//
// Off where polling takes the CPU the peer needs: on a process allowed one CPU, and while the
// machine has more runnable threads than CPUs. BINDER_SPIN=on|off forces it either way
// (read once per process); unset or anything else is auto.
//
// Threads: SpinAllowedNow from any thread (atomics; one caller at a time refreshes the sample);
// a TurnaroundEstimate belongs to one connection's reader (its channel's read lock).
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>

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

// The rule on one sample of the machine: usable_cpus is this process's affinity, running the
// machine's runnable threads (0: unknown) and online_cpus its CPUs.
inline bool SpinAllowed(SpinMode mode, int usable_cpus, int online_cpus, int running) {
  if (mode != SpinMode::kAuto) return mode == SpinMode::kOn;
  return usable_cpus > 1 && running <= online_cpus;
}

// SpinAllowed for this process now: the machine is sampled (affinity and /proc/loadavg's
// running count) at most every kSpinSampleNs, by whichever caller finds the sample stale.
inline constexpr int64_t kSpinSampleNs = 100'000'000;
bool SpinAllowedNow(int64_t now_ns);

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

  // Poll for this long, then block; 0: block at once (the expected wait is too long to
  // cover). Before any wait was seen: the longest window.
  int64_t WindowNs() const {
    if (smoothed_ns_ < 0) return kMaxWindowNs;
    if (smoothed_ns_ > kMaxWindowNs) return 0;
    // Twice the usual wait covers most of its spread around the mean.
    return std::min(kMaxWindowNs, 2 * smoothed_ns_);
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
