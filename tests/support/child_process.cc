/*
 * Runs the current test binary again as a child under a registered name, then signals and reaps
 * it. Registrars fill a map from names to functions during static initialization; Spawn
 * re-executes /proc/self/exe with a flag and the name, and RunChildIfRequested, called in the new
 * process, looks the name up and runs its function. A ChildProcess owns one pid, where -1 means
 * there is nothing to reap: a move hands it over, and Wait clears it once the child is collected.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "support/die_with_parent.h"

extern char** environ;

namespace testing_support {
namespace {

std::map<std::string, ChildMain>& Registry() {
  // Built on first use, because registrars in different source files run in no fixed order; never
  // deleted, so it has no destruction order to respect either.
  static auto* registry = new std::map<std::string, ChildMain>();
  return *registry;
}

constexpr char kChildFlag[] = "--test-child";
// The pid of the process that spawned a child, for the child to die with it.
constexpr char kParentVariable[] = "OFFLINEALGO_TEST_PARENT";

}  // namespace

ChildRegistrar::ChildRegistrar(const char* name, ChildMain main) { Registry()[name] = main; }

ChildProcess ChildProcess::Spawn(const std::string& name, const std::vector<std::string>& args,
                                 const std::vector<int>& fds) {
  std::vector<std::string> argv_strings = {"/proc/self/exe", kChildFlag, name};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers look into argv_strings, which must not change or go away before posix_spawn
  // returns.
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the target; go through high numbers first so that a source
  // descriptor that is itself 3, 4, ... is not overwritten before it is copied.
  for (size_t i = 0; i < fds.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, fds[i], 100 + static_cast<int>(i));
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    // With fds = {4, 3}: 4 goes to 100 and 3 to 101, then 100 to 3 and 101 to 4.
    posix_spawn_file_actions_adddup2(&actions, 100 + static_cast<int>(i), 3 + static_cast<int>(i));
    posix_spawn_file_actions_addclose(&actions, 100 + static_cast<int>(i));
  }
  // Nothing else of ours reaches the child, close-on-exec or not.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3 + static_cast<int>(fds.size()));
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    // A child may spawn children of its own; keeping the inherited entry would leave two, and
    // getenv could find the grandparent's pid.
    if (strncmp(*e, kParentVariable, sizeof(kParentVariable) - 1) != 0) env_strings.push_back(*e);
  }
  env_strings.push_back(std::string(kParentVariable) + "=" + std::to_string(getpid()));
  std::vector<char*> env;
  for (auto& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);
  ChildProcess child;
  int rc = posix_spawn(&child.pid_, "/proc/self/exe", &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    fprintf(stderr, "posix_spawn %s: %s\n", name.c_str(), strerror(rc));
    child.pid_ = -1;
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // pid_ is the only handle on the old child, so it is ended and reaped before being
    // overwritten.
    if (running()) {
      Kill(SIGKILL);
      Wait();
    }
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (running()) {
    Kill(SIGKILL);
    Wait();
  }
}

void ChildProcess::Kill(int sig) {
  if (running()) ::kill(pid_, sig);
}

// Polls every millisecond, as waitpid has no timeout of its own. After a timeout pid_ is kept, so
// the caller can still Kill or Wait again.
int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (!running()) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child ended by SIGKILL (9) gives 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0) {
      // Nothing is left to collect under this pid; forgetting it keeps a later Kill from reaching
      // an unrelated process that reuses the number.
      pid_ = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool RunChildIfRequested(int argc, char** argv, int* exit_code) {
  if (argc < 3 || strcmp(argv[1], kChildFlag) != 0) return false;
  if (const char* parent = getenv(kParentVariable)) DieWithParent(atoi(parent));
  auto it = Registry().find(argv[2]);
  if (it == Registry().end()) {
    fprintf(stderr, "no test child named %s\n", argv[2]);
    *exit_code = 127;
    return true;
  }
  // The child's own arguments start at argv[0] = its name.
  *exit_code = it->second(argc - 2, argv + 2);
  return true;
}

}  // namespace testing_support
