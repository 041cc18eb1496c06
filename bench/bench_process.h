// Server processes for the benchmarks: the benchmark binary runs itself again as a named child,
// so both ends of every measured round trip are real processes.
//
//   BENCH_CHILD(RawEcho) { ...; return 0; }   // runs in the child; argv holds the args
//   auto child = ServerProcess::Spawn("RawEcho", {"8"}, {fd_a, fd_b});
//
// Descriptors passed in `fds` appear in the child as 3, 4, ... in order; everything else the
// child inherits is close-on-exec. Every child also gets a socket at kAllocationsFd on which
// a thread of its own answers how many heap allocations (and bytes) the child has made, so that a
// benchmark can count a server's allocations per call without making any. The child dies with the
// parent (PR_SET_PDEATHSIG), so an aborted benchmark run never leaves a server behind.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

using ChildMain = int (*)(int argc, char** argv);

struct ChildRegistrar {
  ChildRegistrar(const char* name, ChildMain main);
};

class ServerProcess {
 public:
  static ServerProcess Spawn(const std::string& name, const std::vector<std::string>& args,
                             const std::vector<int>& fds);
  ServerProcess() = default;
  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess& operator=(ServerProcess&& other) noexcept;
  ~ServerProcess();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits for the child to exit by itself; its exit code, or 128 + signal.
  int Wait();
  // Asks the child to end with SIGTERM, then kills it if it has not gone within a few
  // seconds; reaps it either way.
  void Stop();

  // The child's heap allocations so far and the bytes they asked for (see alloc_count.h);
  // false when unknown. One thread at a time.
  bool Allocations(int64_t* count, int64_t* bytes) const;

 private:
  pid_t pid_ = -1;
  int allocations_fd_ = -1;  // our end of the child's kAllocationsFd socket
};

// Where a child finds its allocation-count socket.
inline constexpr int kAllocationsFd = 99;

// Runs the named child if argv asks for one; returns true (and sets *exit_code) when it did.
bool RunChildIfRequested(int argc, char** argv, int* exit_code);

// A memfd named "bench-<name>", close-on-exec, holding a few bytes; -1 on failure.
int MakeBenchMemfd(const char* name);
// Open descriptors of this process that are memfds made by MakeBenchMemfd: every descriptor
// a benchmark receives is one, so a leak of received descriptors shows here.
int CountBenchMemfds();
// All open descriptors of this process.
int CountOpenFds();

// CPU time (user plus system) so far, in µs: of this process (all its threads), and of
// another process by pid (from /proc, in clock ticks); -1 when unreadable.
double SelfCpuUs();
double ProcessCpuUs(pid_t pid);

}  // namespace bench

#define BENCH_CHILD(name)                                                      \
  static int name##ChildMain(int argc, char** argv);                           \
  static ::bench::ChildRegistrar name##ChildRegistrar(#name, name##ChildMain); \
  static int name##ChildMain([[maybe_unused]] int argc, [[maybe_unused]] char** argv)
