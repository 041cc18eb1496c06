// What /proc says about the threads of a process (this one or a child): whether one is blocked
// in a system call, and which; whether all are stopped. Tests use it to wait for a thread to have
// reached a state (a caller blocked for its reply, a program asleep between attempts) instead of
// sleeping and hoping. Header-only, for every test binary.
//
// Any thread; every call reads /proc afresh. Reading another process's needs the right to
// trace it (our own children).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

namespace testing_support {

// The system call thread `tid` of process `pid` is blocked in, or -1 when it runs, is gone or
// cannot be read.
inline long BlockedSyscall(pid_t pid, pid_t tid) {
  const std::string path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[64] = {};
  ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  // "running", or the number then the arguments; "-1 ..." outside any system call.
  if (n <= 0 || text[0] < '0' || text[0] > '9') return -1;
  return strtol(text, nullptr, 10);
}

// Whether that thread is blocked in one of `calls`.
inline bool BlockedIn(pid_t pid, pid_t tid, std::initializer_list<long> calls) {
  const long now = BlockedSyscall(pid, tid);
  for (long call : calls) {
    if (now == call) return true;
  }
  return false;
}

// The system calls a thread is found in while asleep for a while (a retry's pause), and while
// waiting for a message on a socket (a caller for its reply). Architectures without the old
// calls name the new ones twice.
#ifdef SYS_nanosleep
inline constexpr long kOldSleep = SYS_nanosleep;
#else
inline constexpr long kOldSleep = SYS_clock_nanosleep;
#endif
#ifdef SYS_poll
inline constexpr long kOldPoll = SYS_poll;
#else
inline constexpr long kOldPoll = SYS_ppoll;
#endif

inline bool Sleeping(pid_t pid, pid_t tid) {
  return BlockedIn(pid, tid, {SYS_clock_nanosleep, kOldSleep});
}

inline bool WaitingForMessage(pid_t pid, pid_t tid) {
  return BlockedIn(pid, tid, {SYS_recvmsg, SYS_ppoll, kOldPoll});
}

// How many threads of process `pid` are blocked in one of `calls`.
inline int ThreadsBlockedIn(pid_t pid, std::initializer_list<long> calls) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (tasks == nullptr) return 0;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    count += BlockedIn(pid, static_cast<pid_t>(atoi(entry->d_name)), calls) ? 1 : 0;
  }
  closedir(tasks);
  return count;
}

// Whether every thread of process `pid` is stopped (by SIGSTOP): a signal is only queued when
// kill() returns, and the threads stop as each next leaves the kernel.
inline bool AllThreadsStopped(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (tasks == nullptr) return false;
  bool all = true;
  int seen = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    ++seen;
    int fd = open((dir + "/" + entry->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    char text[512] = {};
    ssize_t n = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
    if (fd >= 0) close(fd);
    // "tid (comm) S ...": the state follows the last ')', as comm may hold anything.
    const char* paren = n > 0 ? strrchr(text, ')') : nullptr;
    if (paren == nullptr || paren[1] != ' ' || (paren[2] != 'T' && paren[2] != 't')) all = false;
  }
  closedir(tasks);
  return all && seen > 0;
}

// The calling thread's id, to hand to another thread that waits for it to block.
inline pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

}  // namespace testing_support
