// binderctl: looks at the host binder registry and the services in it.
//
// Data goes to stdout, diagnostics to stderr (one line each); the exit code says what
// happened (cli/exit_codes.h).
#include <android/binder_ibinder.h>
#include <binder_host/binder_host.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/json.h"
#include "cli/registry.h"
#include "usage.h"

namespace {

using binder_cli::Lookup;
using std::chrono::milliseconds;

constexpr char kProgram[] = "binderctl";

void Usage(FILE* out) { fputs(kUsage, out); }

struct Options {
  // Used as the watchdog's limit and, for `wait`, as the deadline of the lookup.
  milliseconds timeout = std::chrono::seconds(10);
  bool json = false;
  std::vector<std::string> args;  // the command and its arguments
};

// Returns kExitOk to go on, a usage exit code after saying what is wrong, or -1 once help was
// printed, which main turns into success. Options may stand before the command or between it and
// the service name.
int ParseArgs(int argc, char** argv, Options* options) {
  bool commands_started = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Everything after the service name belongs to the service (a shell command's own flags).
    if (commands_started && options->args.size() >= 2) {
      // With `--json dump svc --json` the first flag sets json and the second is handed to the
      // service, as args already holds dump and svc.
      options->args.push_back(arg);
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      return -1;
    }
    if (arg == "--json") {
      options->json = true;
    } else if (arg == "--socket" || arg == "--timeout") {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s: %s needs a value\n", kProgram, arg.c_str());
        return binder_cli::kExitUsage;
      }
      // Advancing i here consumes the value, so the next round does not take it for a command.
      std::string value = argv[++i];
      if (arg == "--socket") {
        binder_cli::UseRegistrySocket(value);
      } else if (!binder_cli::ParseSeconds(value, &options->timeout)) {
        fprintf(stderr, "%s: --timeout takes seconds, got '%s'\n", kProgram, value.c_str());
        return binder_cli::kExitUsage;
      }
    } else if (arg == "--") {
      commands_started = true;
    } else if (arg.size() > 1 && arg[0] == '-' && options->args.size() < 2) {
      fprintf(stderr, "%s: unknown option '%s' (see --help)\n", kProgram, arg.c_str());
      return binder_cli::kExitUsage;
    } else {
      // A lone "-" lands here too, since an option needs at least one character after the dash.
      options->args.push_back(arg);
      commands_started = true;
    }
  }
  return binder_cli::kExitOk;
}

int FailWithStatus(const std::string& name, const char* what, binder_status_t status) {
  // A service that died gets its own exit code, so a script can tell it from a call that was
  // answered with an error.
  if (status == STATUS_DEAD_OBJECT) {
    fprintf(stderr, "%s: %s died during %s\n", kProgram, name.c_str(), what);
    return binder_cli::kExitDeadObject;
  }
  // Statuses that are negated errno values get the system's text: -22 is shown with strerror(22).
  // The lower bound also keeps INT32_MIN from being negated, which would overflow.
  fprintf(stderr, "%s: %s of %s failed: status %d (%s)\n", kProgram, what, name.c_str(), status,
          strerror(status < 0 && status > -4096 ? -status : 0));
  return binder_cli::kExitFailure;
}

int List(const Options& options) {
  std::string why;
  // Asked first, so that an absent registry is reported with its own reason and exit code instead
  // of as a failed listing.
  if (!binder_cli::RegistryReachable(&why)) {
    fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return binder_cli::kExitNoRegistry;
  }
  struct Service {
    std::string name;
    pid_t pid;
    uid_t uid;
  };
  std::vector<Service> services;
  // The lambda captures nothing, as it must to convert to a C callback; the vector travels through
  // the cookie. Each name is copied into a std::string, so nothing depends on the callback's
  // pointer afterwards.
  binder_status_t status = ABinderHost_listServices(
      [](void* cookie, const char* name, pid_t pid, uid_t uid) {
        static_cast<std::vector<Service>*>(cookie)->push_back({name, pid, uid});
      },
      &services);
  if (status != STATUS_OK) {
    fprintf(stderr, "%s: cannot list the registry at %s: status %d\n", kProgram,
            binder_cli::RegistrySocketPath().c_str(), status);
    // A registry that went away, is busy or is out of resources is an outage, not a refusal.
    if (status == STATUS_TIMED_OUT) return binder_cli::kExitTimeout;
    bool outage =
        status == STATUS_DEAD_OBJECT || status == STATUS_WOULD_BLOCK || status == STATUS_NO_MEMORY;
    return outage ? binder_cli::kExitNoRegistry : binder_cli::kExitFailure;
  }
  if (options.json) {
    printf("[");
    // The separator goes before each entry but the first, so an empty registry prints [] and still
    // succeeds.
    for (size_t i = 0; i < services.size(); ++i) {
      printf("%s{\"name\": %s, \"pid\": %d, \"uid\": %u}", i == 0 ? "" : ", ",
             binder_cli::JsonString(services[i].name).c_str(), static_cast<int>(services[i].pid),
             static_cast<unsigned>(services[i].uid));
    }
    printf("]\n");
    return binder_cli::kExitOk;
  }
  // Four is the length of the heading NAME, so the column is never narrower than its heading; a
  // longest name of 20 characters makes it 20 wide.
  size_t width = 4;
  for (const Service& s : services) width = std::max(width, s.name.size());
  printf("%-*s %8s %8s\n", static_cast<int>(width), "NAME", "PID", "UID");
  for (const Service& s : services) {
    printf("%-*s %8d %8u\n", static_cast<int>(width), s.name.c_str(), static_cast<int>(s.pid),
           static_cast<unsigned>(s.uid));
  }
  return binder_cli::kExitOk;
}

// The named service, or an exit code; `wait` waits for it within the timeout.
int Find(const std::string& name, const Options& options, bool wait, ndk::SpAIBinder* binder) {
  std::string why;
  // A limit of 0 is what a lookup without waiting passes, so a zero timeout cannot be passed on as
  // it is when waiting; it becomes -1. A timeout of 10 s goes through as 10000 ms.
  milliseconds limit =
      wait ? (options.timeout.count() == 0 ? milliseconds(-1) : options.timeout) : milliseconds(0);
  switch (binder_cli::FindService(name, limit, binder, &why)) {
    case Lookup::kFound:
      return binder_cli::kExitOk;
    case Lookup::kNotFound:
      fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
      return binder_cli::kExitNotFound;
    case Lookup::kNoRegistry:
      fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
      return binder_cli::kExitNoRegistry;
    case Lookup::kTimeout:
      fprintf(stderr, "%s: timed out after %.1f s: %s\n", kProgram,
              static_cast<double>(options.timeout.count()) / 1000.0, why.c_str());
      return binder_cli::kExitTimeout;
  }
  // Reached only if the lookup gives a value that none of the cases names.
  return binder_cli::kExitFailure;
}

// Needs at least one argument, which main makes sure of. The command and its argument count are
// checked before the registry is asked, so a usage error is reported the same whether or not
// anything is running.
int Run(const Options& options) {
  const std::string& command = options.args[0];
  if (command == "list") {
    if (options.args.size() != 1) {
      fprintf(stderr, "%s: list takes no arguments\n", kProgram);
      return binder_cli::kExitUsage;
    }
    binder_cli::Watchdog watchdog(kProgram, options.timeout, "listing the registry");
    return List(options);
  }
  if (command != "ping" && command != "wait" && command != "dump" && command != "shell") {
    fprintf(stderr, "%s: unknown command '%s' (see --help)\n", kProgram, command.c_str());
    return binder_cli::kExitUsage;
  }
  if (options.args.size() < 2) {
    fprintf(stderr, "%s: %s needs a service name (see: binderctl list)\n", kProgram,
            command.c_str());
    return binder_cli::kExitUsage;
  }
  const std::string& name = options.args[1];
  if ((command == "ping" || command == "wait") && options.args.size() != 2) {
    fprintf(stderr, "%s: %s takes one service name\n", kProgram, command.c_str());
    return binder_cli::kExitUsage;
  }
  ndk::SpAIBinder binder;
  if (command == "wait") {
    // The wait is bounded by its own deadline; no watchdog needed for it.
    int rc = Find(name, options, /*wait=*/true, &binder);
    if (rc == binder_cli::kExitOk) printf("%s\n", name.c_str());
    return rc;
  }
  // Started before the lookup, so one timeout covers both finding the service and the call made to
  // it.
  binder_cli::Watchdog watchdog(kProgram, options.timeout, "waiting for " + name + " to answer");
  int rc = Find(name, options, /*wait=*/false, &binder);
  if (rc != binder_cli::kExitOk) return rc;

  // The pointers borrow from options.args, which must stay unchanged until the call below returns.
  // For `dump svc -a` the list holds just -a; without further arguments it is empty and the count
  // passed is 0.
  std::vector<const char*> argv;
  for (size_t i = 2; i < options.args.size(); ++i) argv.push_back(options.args[i].c_str());
  if (command == "ping") {
    // The steady clock is not moved by changes to the system time, so the duration cannot come out
    // negative.
    auto start = std::chrono::steady_clock::now();
    binder_status_t status = AIBinder_ping(binder.get());
    watchdog.Cancel();
    auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    if (status != STATUS_OK) return FailWithStatus(name, "ping", status);
    printf("%s: alive (%.3f ms)\n", name.c_str(), took.count());
    return binder_cli::kExitOk;
  }
  // The service writes straight to descriptor 1, past stdio's buffer, so anything still buffered
  // has to go out first to keep the order.
  fflush(stdout);
  binder_status_t status =
      command == "dump"
          ? AIBinder_dump(binder.get(), STDOUT_FILENO, argv.data(),
                          static_cast<uint32_t>(argv.size()))
          : ABinderHost_shellCommand(binder.get(), STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO,
                                     argv.data(), static_cast<uint32_t>(argv.size()));
  // The call is over, so the timeout should not strike while its result is being reported.
  watchdog.Cancel();
  if (status != STATUS_OK)
    return FailWithStatus(name, command == "dump" ? "dump" : "shell command", status);
  return binder_cli::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // With the default action, writing to a closed pipe would kill the process; ignored, the write
  // fails with EPIPE and the code can go on to its own exit code.
  signal(SIGPIPE, SIG_IGN);
  // A shell command gets our three descriptors; one that is closed (no stdin under CI, say)
  // could not travel, so it becomes /dev/null.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) {
      // open returns the lowest free descriptor, and the loop goes upwards, so it normally lands
      // on fd itself: with stdin closed it gives 0 and nothing is left to do. The dup2 covers a
      // different number, and the spare is then closed.
      int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  }
  Options options;
  int rc = ParseArgs(argc, argv, &options);
  if (rc < 0) return binder_cli::kExitOk;
  if (rc != binder_cli::kExitOk) return rc;
  if (options.args.empty()) {
    // Running without a command is a usage error, so the help goes to stderr here, while --help
    // prints it to stdout.
    Usage(stderr);
    return binder_cli::kExitUsage;
  }
  return Run(options);
}
