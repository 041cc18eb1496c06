// Real helper processes for tests: the test binary runs itself again as a named child.
//
//   TEST_CHILD(EchoService) { ...; return 0; }   // runs in the child; argv holds the args
//   auto child = ChildProcess::Spawn("EchoService", {"x"}, {socket_fd});
//
// Descriptors passed in `fds` appear in the child as 3, 4, ... in order; everything else the
// child inherits is close-on-exec. A ChildProcess that goes out of scope kills and reaps its
// child, so a failing test never leaves one behind; a child also dies with the thread that
// spawned it (die_with_parent.h), for a test that ends without unwinding.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

using ChildMain = int (*)(int argc, char** argv);

struct ChildRegistrar {
  ChildRegistrar(const char* name, ChildMain main);
};

class ChildProcess {
 public:
  static ChildProcess Spawn(const std::string& name, const std::vector<std::string>& args = {},
                            const std::vector<int>& fds = {});
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  void Kill(int sig);
  // The exit code, 128 + signal for a child killed by a signal, or -1 on timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
};

// Runs the named child if argv asks for one; returns true (and sets *exit_code) when it did.
bool RunChildIfRequested(int argc, char** argv, int* exit_code);

}  // namespace testing_support

#define TEST_CHILD(name)                                                                 \
  static int name##ChildMain(int argc, char** argv);                                     \
  static ::testing_support::ChildRegistrar name##ChildRegistrar(#name, name##ChildMain); \
  static int name##ChildMain([[maybe_unused]] int argc, [[maybe_unused]] char** argv)
