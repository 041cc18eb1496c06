// What /proc says about this process: its open descriptors and its threads. Header-only, so
// that the fuzz targets (built without the test libraries) count descriptors the same way.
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

// The descriptors open in this process, lowest first. The runtime's own read of
// /proc/loadavg (its spin policy samples the machine's load, at most every 100 ms, on whichever
// thread waits for a message) is open only for that moment and is not counted: a count that
// caught it would never be seen again, however long a test waited for it to settle.
inline std::vector<int> OpenFds() {
  std::vector<int> fds = ProcNumbers("/proc/self/fd", /*skip_own_fd=*/true);
  fds.erase(std::remove_if(fds.begin(), fds.end(),
                           [](int fd) {
                             char link[32];
                             char target[32];
                             snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
                             ssize_t n = readlink(link, target, sizeof(target) - 1);
                             if (n <= 0) return false;
                             target[n] = '\0';
                             return strcmp(target, "/proc/loadavg") == 0;
                           }),
            fds.end());
  return fds;
}

// How many descriptors are open in this process, or -1 when /proc cannot be read.
inline int CountOpenFds() {
  DIR* probe = opendir("/proc/self/fd");
  if (probe == nullptr) return -1;
  closedir(probe);
  return static_cast<int>(OpenFds().size());
}

inline bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// How many threads this process runs, or -1 when /proc cannot be read.
inline int CountThreads() {
  std::vector<int> tasks = ProcNumbers("/proc/self/task", /*skip_own_fd=*/false);
  return tasks.empty() ? -1 : static_cast<int>(tasks.size());
}

}  // namespace testing_support
