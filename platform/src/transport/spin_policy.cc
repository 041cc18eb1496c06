/*
 * Decides whether a waiting reader may poll, from a forced setting or a cached sample of the
 * machine. In auto mode one caller renews the sample from the affinity mask, online CPUs and load
 * average; the others just read the shared atomics, with no system calls or lock.
 */
#include "transport/spin_policy.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "base/result.h"

namespace binder_host {
namespace {

int UsableCpus() {
  cpu_set_t set;
  // On failure 1 makes SpinAllowed refuse polling in auto mode.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return CPU_COUNT(&set);
}

// The 4th field of /proc/loadavg, "running/total": running includes the reader itself.
// 0 when it cannot be read (no /proc): the CPU count alone decides then.
int RunningThreads() {
  int fd = RetryOnEintr([] { return open("/proc/loadavg", O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return 0;
  char text[128];
  ssize_t n = RetryOnEintr([&] { return read(fd, text, sizeof(text) - 1); });
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* field = text;
  // Steps past three spaces: in "0.10 0.20 0.30 2/345 678" field lands on "2/345", and atoi stops
  // at the slash, giving 2.
  for (int skip = 0; skip < 3 && field != nullptr; ++skip) {
    field = strchr(field, ' ');
    if (field != nullptr) ++field;
  }
  return field != nullptr ? atoi(field) : 0;
}

std::atomic<int64_t> g_next_sample_ns{0};
std::atomic<bool> g_allowed{false};

}  // namespace

SpinMode SpinModeSetting() {
  static const SpinMode mode = ParseSpinMode(getenv("BINDER_SPIN"));
  return mode;
}

bool SpinAllowedNow(int64_t now_ns) {
  const SpinMode mode = SpinModeSetting();
  if (mode != SpinMode::kAuto) return mode == SpinMode::kOn;
  int64_t next = g_next_sample_ns.load(std::memory_order_relaxed);
  // The exchange lets one caller per period through; losers return the previous answer, which is
  // false until a first sample is stored.
  if (now_ns >= next && g_next_sample_ns.compare_exchange_strong(next, now_ns + kSpinSampleNs,
                                                                 std::memory_order_relaxed)) {
    const int online = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    g_allowed.store(SpinAllowed(mode, UsableCpus(), online, RunningThreads()),
                    std::memory_order_relaxed);
  }
  return g_allowed.load(std::memory_order_relaxed);
}

int64_t SpinClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace binder_host
