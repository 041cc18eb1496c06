/*
 * Re-executes the benchmark binary as named child servers and reads what they cost. Registrars
 * fill a name-to-function map before main; Spawn starts the same binary with a flag and a name,
 * and RunChildIfRequested in the new process looks that name up and runs its function. A
 * socketpair links the two: the parent sends one byte, and a detached thread in the child replies
 * with its allocation totals. ServerProcess owns both the pid and the parent's socket end, and
 * gives them up on Stop or Wait. The remaining helpers read /proc and getrusage to count
 * descriptors and CPU time.
 */
#include "bench_process.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "alloc_count.h"

extern char** environ;

namespace bench {
namespace {

// Built on first use, so registrars in other source files may run in any order during static
// initialization. Registering a name twice keeps the later function.
std::map<std::string, ChildMain>& Registry() {
  static auto* registry = new std::map<std::string, ChildMain>();
  return *registry;
}

constexpr char kChildFlag[] = "--bench-child";
// Must match how the kernel shows the names MakeBenchMemfd gives: "frame" reads back as
// "/memfd:bench-frame (deleted)".
constexpr char kMemfdPrefix[] = "/memfd:bench-";

// The path of this binary. Spawning the resolved path rather than /proc/self/exe lets the
// benchmark run under valgrind, which names the client binary in readlink but refuses to
// run /proc/self/exe (its own executable) when the child is spawned.
std::string SelfPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return "/proc/self/exe";
  // readlink adds no terminator, so the length has to come from its return value.
  return std::string(path, static_cast<size_t>(n));
}

template <typename Visit>
void ForEachOpenFd(Visit visit) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  // The directory stream holds a descriptor that appears in its own listing; it is skipped so that
  // counts leave it out.
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = atoi(entry->d_name);
    if (fd != own) visit(fd);
  }
  closedir(dir);
}

}  // namespace

ChildRegistrar::ChildRegistrar(const char* name, ChildMain main) { Registry()[name] = main; }

// The child's command line is self, flag, name, args. Spawn("CameraService", {"8"}, ...) therefore
// reaches the child's function as argc 2 with argv[1] = "8". On failure the result is not
// running() and holds no socket.
ServerProcess ServerProcess::Spawn(const std::string& name, const std::vector<std::string>& args,
                                   const std::vector<int>& fds) {
  const std::string self = SelfPath();
  std::vector<std::string> argv_strings = {self, kChildFlag, name};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_strings.size() + 1);
  // These pointers refer into argv_strings, which must stay unchanged until posix_spawn returns.
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int counter[2] = {-1, -1};
  // SEQPACKET keeps each question and answer a whole message. Close-on-exec keeps the parent's end
  // out of the child, which would otherwise never see end of file on its own end.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, counter) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, counter[1], kAllocationsFd);
  // dup2 clears close-on-exec on the target; go through high numbers first so that a source
  // descriptor that is itself 3, 4, ... is not overwritten before it is copied.
  for (size_t i = 0; i < fds.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, fds[i], 100 + static_cast<int>(i));
  }
  // With fds {4, 3}, the first pass makes 4→100 and 3→101, and this one 100→3 and 101→4. A direct
  // copy of 4 onto 3 would have destroyed the second source.
  for (size_t i = 0; i < fds.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, 100 + static_cast<int>(i), 3 + static_cast<int>(i));
    posix_spawn_file_actions_addclose(&actions, 100 + static_cast<int>(i));
  }
  ServerProcess child;
  int rc = posix_spawn(&child.pid_, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy closed, a dead child shows up as a failed exchange in Allocations
  // instead of a read that blocks forever.
  close(counter[1]);
  if (rc != 0) {
    fprintf(stderr, "posix_spawn %s: %s\n", name.c_str(), strerror(rc));
    child.pid_ = -1;
    close(counter[0]);
  } else {
    child.allocations_fd_ = counter[0];
  }
  return child;
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(other.pid_), allocations_fd_(other.allocations_fd_) {
  other.pid_ = -1;
  other.allocations_fd_ = -1;
}

// Stops the child currently held before taking over the other, so assignment can block as long as
// Stop does.
ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
  if (this != &other) {
    Stop();
    pid_ = other.pid_;
    allocations_fd_ = other.allocations_fd_;
    other.pid_ = -1;
    other.allocations_fd_ = -1;
  }
  return *this;
}

ServerProcess::~ServerProcess() { Stop(); }

// Leaves both outputs untouched on false. A negative count is the child's answer when its build
// does not count allocations.
bool ServerProcess::Allocations(int64_t* count, int64_t* bytes) const {
  if (allocations_fd_ < 0) return false;
  char ask = 1;
  int64_t answer[2];
  if (write(allocations_fd_, &ask, 1) != 1) return false;
  if (read(allocations_fd_, answer, sizeof(answer)) != static_cast<ssize_t>(sizeof(answer)) ||
      answer[0] < 0) {
    return false;
  }
  *count = answer[0];
  *bytes = answer[1];
  return true;
}

int ServerProcess::Wait() {
  if (allocations_fd_ >= 0) {
    close(allocations_fd_);
    allocations_fd_ = -1;
  }
  if (!running()) return -1;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  pid_ = -1;
  if (r < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGTERM (15) gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void ServerProcess::Stop() {
  if (allocations_fd_ >= 0) {
    close(allocations_fd_);
    allocations_fd_ = -1;
  }
  if (!running()) return;
  kill(pid_, SIGTERM);
  // A server under valgrind needs a moment to write its profile.
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      pid_ = -1;
      return;
    }
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so this blocking wait only has to collect the exit status.
  Wait();
}

bool RunChildIfRequested(int argc, char** argv, int* exit_code) {
  if (argc < 3 || strcmp(argv[1], kChildFlag) != 0) return false;
  // A server outliving its benchmark would spin on nothing forever.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal will come; being reparented to
  // pid 1 reveals that.
  if (getppid() == 1) {
    *exit_code = 1;
    return true;
  }
  auto it = Registry().find(argv[2]);
  if (it == Registry().end()) {
    fprintf(stderr, "no benchmark child named %s\n", argv[2]);
    *exit_code = 127;
    return true;
  }
  // Answers the parent's allocation-count questions; it allocates nothing per answer. Detached:
  // it ends with the process, or when the parent closes its end.
  std::thread([] {
    char ask;
    while (read(kAllocationsFd, &ask, 1) == 1) {
      int64_t answer[2] = {AllocationCount(), AllocatedBytes()};
      if (write(kAllocationsFd, answer, sizeof(answer)) != static_cast<ssize_t>(sizeof(answer))) {
        break;
      }
    }
    close(kAllocationsFd);
  }).detach();
  // The child's own arguments start at argv[0] = its name.
  *exit_code = it->second(argc - 2, argv + 2);
  return true;
}

// The caller owns the returned descriptor.
int MakeBenchMemfd(const char* name) {
  std::string full = std::string("bench-") + name;
  int fd = memfd_create(full.c_str(), MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (write(fd, "payload", 7) != 7) {
    close(fd);
    return -1;
  }
  return fd;
}

int CountBenchMemfds() {
  int count = 0;
  ForEachOpenFd([&](int fd) {
    char path[64];
    char target[256];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    if (n <= 0) return;
    target[n] = '\0';
    if (strncmp(target, kMemfdPrefix, sizeof(kMemfdPrefix) - 1) == 0) ++count;
  });
  return count;
}

int CountOpenFds() {
  int count = 0;
  ForEachOpenFd([&](int) { ++count; });
  return count;
}

double ProcessCpuUs(pid_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = fopen(path, "re");
  if (file == nullptr) return -1;
  // Fields 14 and 15, utime and stime; the name (field 2) ends at the last ')'.
  char line[1024];
  size_t n = fread(line, 1, sizeof(line) - 1, file);
  fclose(file);
  line[n] = '\0';
  const char* rest = strrchr(line, ')');
  unsigned long long user = 0, sys = 0;
  if (rest == nullptr ||
      sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &sys) != 2) {
    return -1;
  }
  // Ticks to µs: 150 ticks at 100 per second are 1,500,000 µs.
  return static_cast<double>(user + sys) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double SelfCpuUs() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

}  // namespace bench
