// What /proc says about this process (or a child): its open descriptors and its threads.
// Header-only, so that the fuzz targets (built without the test libraries) count descriptors the
// same way.
//
// Every function reads /proc afresh; any thread may call them. A count taken while other
// threads open or close descriptors is only a snapshot.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace testing_support {

// The numeric entries of a /proc directory (descriptors, threads), lowest first, without the
// listing's own descriptor when asked. Empty when the directory cannot be read.
inline std::vector<int> ProcNumbers(const char* path, bool skip_own_fd) {
  std::vector<int> numbers;
  DIR* dir = opendir(path);
  if (dir == nullptr) return numbers;
  const int own = skip_own_fd ? dirfd(dir) : -1;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int n = atoi(entry->d_name);
    if (n != own) numbers.push_back(n);
  }
  closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// Descriptors a runtime holds only for a moment, whatever the test does: the spin policy's look
// at the machine's load (at most every 100 ms, on whichever thread waits for a message), and a
// call connection's ring memory between its arrival and its mapping. Counts of descriptors that
// must settle leave them out: a count that caught one would never be seen again, however long a
// test waited for it to settle.
inline bool IsMomentaryRuntimeFd(const std::string& target) {
  return target == "/proc/loadavg" || target.find("/memfd:binder-ring") == 0;
}

// The descriptors open in this process, lowest first, without the runtime's momentary ones (a
// descriptor gone between the listing and the look was one of those).
inline std::vector<int> OpenFds() {
  std::vector<int> fds = ProcNumbers("/proc/self/fd", /*skip_own_fd=*/true);
  fds.erase(
      std::remove_if(fds.begin(), fds.end(),
                     [](int fd) {
                       char target[512];
                       const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                                                  target, sizeof(target));
                       return n <= 0 ||
                              IsMomentaryRuntimeFd(std::string(target, static_cast<size_t>(n)));
                     }),
      fds.end());
  return fds;
}

// What each descriptor of process `pid` ("self" for this one) links to ("socket:[123]",
// "/memfd:name (deleted)", a path), lowest descriptor first; what could not be read is left out.
inline std::vector<std::string> FdTargets(const std::string& pid = "self") {
  std::vector<std::string> targets;
  const std::string dir = "/proc/" + pid + "/fd";
  for (int fd : ProcNumbers(dir.c_str(), /*skip_own_fd=*/pid == "self")) {
    char target[512];
    const ssize_t n = readlink((dir + "/" + std::to_string(fd)).c_str(), target, sizeof(target));
    if (n > 0) targets.emplace_back(target, static_cast<size_t>(n));
  }
  return targets;
}

// How many descriptors of process `pid` link to a name containing `part` (e.g.
// "memfd:request"), -1 when its descriptors cannot be listed.
inline int DescriptorsNamed(const std::string& pid, const char* part) {
  if (pid != "self" && access(("/proc/" + pid + "/fd").c_str(), R_OK) != 0) return -1;
  int count = 0;
  for (const std::string& target : FdTargets(pid)) count += target.find(part) != std::string::npos;
  return count;
}

// How many descriptors are open in this process, or -1 when /proc cannot be read; the
// runtime's momentary ones are left out (OpenFds).
inline int CountOpenFds() {
  DIR* probe = opendir("/proc/self/fd");
  if (probe == nullptr) return -1;
  closedir(probe);
  return static_cast<int>(OpenFds().size());
}

// The count once it holds still: the same in five looks 10 ms apart (at most 5 s of looking).
// Peers check who listens on our endpoint by connecting to it, which gives this process an
// accepted socket for the moment it takes the runtime to close it; a baseline taken while one
// is open would never be met again.
inline int SettledOpenFdCount() {
  int last = CountOpenFds();
  for (int same = 0, looks = 0; same < 5 && looks < 500; ++looks) {
    usleep(10 * 1000);
    const int now = CountOpenFds();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

inline bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// How many threads this process runs, or -1 when /proc cannot be read.
inline int CountThreads() {
  std::vector<int> tasks = ProcNumbers("/proc/self/task", /*skip_own_fd=*/false);
  return tasks.empty() ? -1 : static_cast<int>(tasks.size());
}

}  // namespace testing_support
