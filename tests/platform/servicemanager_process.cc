/*
 * Starts the registry executable as a child process, stops and reaps it, and gives tests a socket
 * path, a listening socket and the list of registered names. Both factories go through Spawn,
 * which forks, arranges the descriptors and execs. The pid is the only state: above 0 it is a
 * child not yet reaped, and a successful Wait or a move sets it back to -1.
 */
#include "servicemanager_process.h"

#include <binder_host/binder_host.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "support/die_with_parent.h"
#include "support/temp_dir.h"

extern char** environ;

namespace runtime_test {
namespace {

pid_t Spawn(const std::vector<std::string>& args, int fd3, int stderr_fd) {
  // Built before fork: the child may only make async-signal-safe calls.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Taken before fork, since getpid in the child would give the child's own pid.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    testing_support::DieWithParent(parent);
    int err = stderr_fd >= 0 ? stderr_fd : open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Done before fd 3 is filled: err may itself be 3, and the dup2 below would replace it.
    if (err >= 0) dup2(err, 2);
    // dup2 clears close-on-exec on the copy (but does nothing for a descriptor that is 3
    // already): fd 3 reaches the registry, nothing else of ours.
    if (fd3 == 3) fcntl(3, F_SETFD, 0);
    if (fd3 >= 0 && fd3 != 3) dup2(fd3, 3);
    close_range(fd3 >= 0 ? 4 : 3, ~0u, 0);
    execve(argv[0], argv.data(), environ);
    // Reached only when exec failed; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  return pid;
}

}  // namespace

ServiceManagerProcess ServiceManagerProcess::Serve(const std::string& path, int stderr_fd) {
  ServiceManagerProcess registry;
  registry.pid_ = Spawn({SERVICEMANAGER_PATH, "--socket", path}, -1, stderr_fd);
  return registry;
}

ServiceManagerProcess ServiceManagerProcess::Activated(int listener) {
  ServiceManagerProcess registry;
  // The shell's $$ is the pid that exec keeps.
  registry.pid_ =
      Spawn({"/bin/sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\"", SERVICEMANAGER_PATH},
            listener, -1);
  return registry;
}

// The source gives up the pid, so its destructor won't kill the process that now belongs here.
ServiceManagerProcess::ServiceManagerProcess(ServiceManagerProcess&& other) noexcept
    : pid_(other.pid_) {
  other.pid_ = -1;
}

ServiceManagerProcess& ServiceManagerProcess::operator=(ServiceManagerProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) {
      Kill(SIGKILL);
      Wait();
    }
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

ServiceManagerProcess::~ServiceManagerProcess() {
  if (pid_ > 0) {
    Kill(SIGKILL);
    Wait();
  }
}

void ServiceManagerProcess::Kill(int sig) const {
  // The guard matters: kill with pid -1 signals every process we may signal, and 0 our own process
  // group.
  if (pid_ > 0) kill(pid_, sig);
}

// Polls each millisecond, so a stuck child costs 10 s and not the whole run. Death by SIGKILL
// gives 128 + 9 = 137. After a timeout pid_ stays set, so the destructor still kills the child.
int ServiceManagerProcess::Wait() {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the pid may be reused: a later Kill must do nothing.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r < 0 || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string PrivateRegistryPath() {
  std::string dir = testing_support::MakeTempDir("binder-test");
  if (dir.empty() || mkdir((dir + "/sm").c_str(), 0700) != 0) return "";
  return dir + "/sm/servicemanager";
}

std::vector<std::string> ListedNames() {
  std::vector<std::string> names;
  if (ABinderHost_listServices(
          [](void* cookie, const char* name, pid_t, uid_t) {
            static_cast<std::vector<std::string>*>(cookie)->push_back(name);
          },
          &names) != STATUS_OK) {
    // A listing that failed midway may have added names already.
    names.clear();
  }
  return names;
}

bool Listed(const std::string& name) {
  std::vector<std::string> names = ListedNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

int ListenAt(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace runtime_test
