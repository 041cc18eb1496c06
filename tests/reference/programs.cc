/*
 * Runs programs as child processes in two ways. RunProgram captures stdout and stderr through
 * pipes and returns once the program has exited or been killed at the deadline; a Background child
 * runs on beside the test, and its handle owns the pid, killing and reaping it on destruction.
 * SharedStack uses Background to start a registry and then a service that callers in this process
 * share. Both ways build the argument and environment arrays before fork, leaving the child little
 * to do but redirect descriptors and exec.
 */
#include "reference/programs.h"

#include <android/binder_manager.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "libcli/registry.h"
#include "support/die_with_parent.h"

extern char** environ;

namespace reference_test {

const char* const kServiceManager = OFFLINEALGO_SERVICEMANAGER;
const char* const kService = OFFLINEALGO_SERVICE;
const char* const kClient = OFFLINEALGO_CLIENT;
const char* const kBinderctl = OFFLINEALGO_BINDERCTL;

namespace {

// The environment with `extra` laid over it, as exec wants it. Built before fork: the child
// may only make async-signal-safe calls.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    vars[entry.substr(0, entry.find('='))] = entry;
  }
  // Keyed by the part before '=', so an extra "A=2" replaces an inherited "A=1" instead of leaving
  // two entries for A.
  for (const std::string& entry : extra) vars[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> out;
  for (auto& [name, entry] : vars) out.push_back(entry);
  return out;
}

// The result borrows the strings' storage, so they must outlive it unchanged until execve. The
// closing null marks the end of the array.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by a signal is reported as shells do: SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for pid until the deadline; -1 (still running) on timeout.
int WaitPid(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return DecodeStatus(status);
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int ProgramResult::ErrLines() const {
  int lines = 0;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    // A last line without a newline still counts, while empty lines do not: "a\n\nb" gives 2.
    if (end == std::string::npos) end = err.size();
    if (end > start) ++lines;
    start = end + 1;
  }
  return lines;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout) {
  ProgramResult result;
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = MergedEnv(env);
  std::vector<char*> arg_ptrs = Pointers(args);
  std::vector<char*> env_ptrs = Pointers(envs);
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    testing_support::DieWithParent(parent);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    // dup2 clears close-on-exec on the copies, so the program keeps 0, 1 and 2 while the original
    // pipe ends close at exec.
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    // Reached only if execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  // The parent must drop its write ends, or its reads would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  // Reads until the program has exited and its pipes are drained. Its descriptors may live on
  // in other processes (a shell command hands them to the service), so EOF alone is not the end.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  auto drain = [&](int wait_ms) {
    if (poll(fds, 2, wait_ms) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof(buf));
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream drops out while the other is still
        // read.
        fds[i].fd = -1;
      }
    }
  };
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result.exit_code = DecodeStatus(status);
      // What it wrote before exiting is in the pipes already.
      for (int i = 0; i < 64 && (fds[0].fd >= 0 || fds[1].fd >= 0); ++i) {
        fds[0].revents = fds[1].revents = 0;
        if (poll(fds, 2, 0) <= 0) break;
        drain(0);
      }
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child; the -1 set next marks the timeout, in place of the 137 that the
      // kill would decode to.
      WaitPid(pid, std::chrono::steady_clock::now() + std::chrono::seconds(10));
      result.exit_code = -1;
      break;
    }
    // Draining while the program runs keeps it from blocking on a full pipe; the 20 ms limit
    // brings the loop back to check for exit and the deadline.
    drain(20);
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  return result;
}

Background Background::Start(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env,
                             std::function<void()> before_exec) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = MergedEnv(env);
  std::vector<char*> arg_ptrs = Pointers(args);
  std::vector<char*> env_ptrs = Pointers(envs);
  Background child;
  const pid_t parent = getpid();
  child.pid_ = fork();
  if (child.pid_ == 0) {
    testing_support::DieWithParent(parent);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    // Stdout joins the inherited stderr, so nothing is captured and no pipe can fill up.
    dup2(2, 1);
    if (before_exec) before_exec();
    execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    _exit(127);
  }
  return child;
}

// The source gives up its pid, so that only one handle kills and reaps the child.
Background::Background(Background&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Background& Background::operator=(Background&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

Background::~Background() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

bool Background::Alive() const {
  if (pid_ <= 0) return false;
  siginfo_t info{};
  // WNOWAIT: look without reaping, so Wait still gets the exit code.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  // With WNOHANG, waitid also succeeds when the child has not exited, and then si_pid stays 0.
  return info.si_pid == 0;
}

void Background::Signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

int Background::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  int code = WaitPid(pid_, std::chrono::steady_clock::now() + timeout);
  // The pid is forgotten once reaped, since the system may reuse it. After a timeout it stays, so
  // the destructor can still kill the child.
  if (code != -1) pid_ = -1;
  return code;
}

SharedStack& SharedStack::Get() {
  // Built on the first call, which therefore waits for both programs to come up; later calls
  // return the same stack.
  static SharedStack stack;
  return stack;
}

SharedStack::SharedStack() {
  socket_ = PrivateDir() + "/servicemanager";
  // This process's registry client reads the location once, on first use: from here on.
  binder_cli::UseRegistrySocket(socket_);
  registry_ = Background::Start({kServiceManager, "--socket", socket_});
  std::string why;
  // The service starts only after the registry answers, as it has to register there. If the
  // registry never does, no service is started.
  if (!WaitUntil([&] { return binder_cli::RegistryReachable(&why); })) return;
  service_ = Background::Start({kService, "--name", kInstance}, {Env()});
  ok_ = WaitUntil([] {
    AIBinder* found = AServiceManager_checkService(kInstance);
    // checkService hands over a strong reference, released on each poll; afterwards the pointer is
    // only compared with null.
    AIBinder_decStrong(found);
    return found != nullptr;
  });
}

}  // namespace reference_test
