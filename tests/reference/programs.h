// The real executables under test, run as separate processes.
//
// RunProgram runs one to completion and captures its output; Background keeps one running
// until it is stopped or goes out of scope (then SIGKILL and reap, so a failing test leaves no
// process behind). Either dies with the thread that started it (die_with_parent.h). SharedStack is
// one registry and one reference service per test process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace reference_test {

// Paths of the built programs, from the build.
extern const char* const kServiceManager;
extern const char* const kService;
extern const char* const kClient;
extern const char* const kBinderctl;

constexpr char kInstance[] = "vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/default";

struct ProgramResult {
  int exit_code = -1;  // 128 + signal for a program killed by a signal, -1 on timeout
  std::string out;
  std::string err;
  // Lines of err that are not empty.
  int ErrLines() const;
};

// Runs argv[0] with argv, the environment plus `env` ("NAME=value"), and stdin from /dev/null.
// Kills it when `timeout` passes.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

class Background {
 public:
  // Starts argv with the extra environment; stdout and stderr go to the test's stderr.
  // `before_exec` runs in the child between fork and exec (async-signal-safe calls only).
  static Background Start(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env = {},
                          std::function<void()> before_exec = nullptr);
  Background() = default;
  Background(Background&& other) noexcept;
  Background& operator=(Background&& other) noexcept;
  ~Background();

  pid_t pid() const { return pid_; }
  bool Alive() const;
  void Signal(int sig) const;
  // The exit code (128 + signal when killed), or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
};

// A private directory for one test, removed when the test process exits.
inline std::string PrivateDir() { return testing_support::MakeTempDir("offlinealgo-test"); }
using testing_support::WaitUntil;

// One servicemanager and one offlinealgo-service for this test process, started on first use
// on a private socket (which this process's registry client then uses too) and stopped at exit.
class SharedStack {
 public:
  static SharedStack& Get();
  const std::string& socket() const { return socket_; }
  // "BINDER_SERVICE_MANAGER=<socket>", for programs started by tests.
  std::string Env() const { return "BINDER_SERVICE_MANAGER=" + socket_; }
  pid_t service_pid() const { return service_.pid(); }
  bool ok() const { return ok_; }

 private:
  SharedStack();
  std::string socket_;
  Background registry_;
  Background service_;
  bool ok_ = false;
};

}  // namespace reference_test
