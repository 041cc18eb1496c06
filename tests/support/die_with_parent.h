// Helper processes that never outlive the test that started them, however it ends: a failed
// ASSERT unwinds to RAII owners that kill and reap them, but an abort, or the test runner's
// kill at its timeout, runs no destructor; a helper left behind then keeps the runner's output
// pipe open (it waits for it to the timeout) and keeps running for good. The kernel kills a
// helper that asked for it when the thread that forked it goes, so long-lived helpers are
// started from a thread that outlives them (the test's own). Header-only, for every test binary.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace testing_support {

// In the child, between fork and exec (two system calls: async-signal-safe), or first thing in
// a re-run of the test binary. `parent` is the forking process's pid, read before the fork: a
// parent gone before the request is not noticed by the kernel, so the child looks itself.
inline void DieWithParent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
}

}  // namespace testing_support
