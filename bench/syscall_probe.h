// The `--syscall-probe KIND CALLS` mode of the benchmark binaries: a fixed number of calls of
// one kind on one thread, for counting from outside what one call costs in system calls, on
// both sides (bench/count-syscalls).
//
// 1000 calls warm up first (connections made, caches filled, waits estimated). With
// $SYSCALL_PROBE_CONTROL set to "CTL,ACK", two fifos of `perf stat --control
// fifo:CTL,ACK --delay=-1`, the counting is enabled for exactly the CALLS calls that follow
// and disabled after them, each step waiting for perf's acknowledgement: the count is then
// theirs alone, the servers' included (they inherit the counters). Without it the calls just
// run, and a caller compares the counts of two runs of different length.
#pragma once

#include <functional>

namespace bench {

// False when a call failed or the control fifos could not be used.
bool RunSyscallProbe(const std::function<bool()>& call, long calls);

}  // namespace bench
