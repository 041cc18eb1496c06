// What /proc says about this process: its open descriptors and its threads. Header-only, so
// that the fuzz targets (built without the test libraries) count descriptors the same way.
//
// Every function reads /proc afresh; any thread may call them. A count taken while other
// threads open or close descriptors is only a snapshot.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>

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

// The descriptors open in this process, lowest first.
inline std::vector<int> OpenFds() { return ProcNumbers("/proc/self/fd", /*skip_own_fd=*/true); }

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
