// binderctl: looks at the host binder registry and the services in it.
//
// Data goes to stdout, diagnostics to stderr (one line each); the exit code says what
// happened (libcli/exit_codes.h).
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "base/unique_fd.h"
#include "binderctl/commands.h"
#include "binderctl/options.h"
#include "libcli/exit_codes.h"
#include "libcli/registry.h"
#include "libcli/report.h"
#include "libcli/version.h"
#include "usage.h"

namespace {

using binderctl::kProgram;
using binderctl::Options;

struct Command {
  const char* name;
  int (*run)(const Options&);
  size_t min_operands;  // after the command
  size_t max_operands;  // SIZE_MAX: any number
};

constexpr size_t kAny = static_cast<size_t>(-1);

const Command kCommands[] = {
    {"list", binderctl::List, 0, 0},          {"ping", binderctl::Ping, 1, 1},
    {"wait", binderctl::Wait, 1, 1},          {"dump", binderctl::Dump, 1, kAny},
    {"shell", binderctl::Shell, 1, kAny},     {"describe", binderctl::Describe, 1, 1},
    {"monitor", binderctl::Monitor, 0, kAny}, {"call", binderctl::Call, 2, kAny},
};

int UsageError(const std::string& what) {
  binder_cli::ReportError(what);
  return binder_cli::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // A shell command gets our three descriptors; one that is closed (no stdin under CI, say)
  // could not travel, so it becomes /dev/null.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) {
      // open() takes the lowest free number, which is fd itself when it is the first closed.
      binder_host::UniqueFd null_fd(open("/dev/null", O_RDWR));
      if (null_fd.get() == fd) {
        (void)null_fd.release();
      } else if (null_fd.ok()) {
        dup2(null_fd.get(), fd);
      }
    }
  }
  binder_cli::SetReporting(kProgram, false);
  Options options;
  std::string error;
  switch (binderctl::ParseArgs(argc, argv, &options, &error)) {
    case binderctl::Parsed::kHelp:
      fputs(kUsage, stdout);
      return binder_cli::kExitOk;
    case binderctl::Parsed::kVersion:
      printf("%s %s\ninterface %s version %d hash %s\n", kProgram, binder_cli::kProjectVersion,
             binder_cli::kInterfaceDescriptor, binder_cli::kInterfaceVersion,
             binder_cli::kInterfaceHash);
      return binder_cli::kExitOk;
    case binderctl::Parsed::kBad:
      return UsageError(error);
    case binderctl::Parsed::kRun:
      break;
  }
  if (options.args.empty()) return UsageError("no command given (see --help)");
  const std::string& name = options.args[0];
  const size_t operands = options.args.size() - 1;
  for (const Command& command : kCommands) {
    if (name != command.name) continue;
    if (operands < command.min_operands) {
      return UsageError(name == "call" ? "call needs a service name and a method (see --help)"
                                       : name + " needs a service name (see: binderctl list)");
    }
    if (operands > command.max_operands) {
      std::string why = command.max_operands == 0 ? name + " takes no arguments"
                                                  : name + " takes one service name";
      why += " (extra: '" + options.args[command.max_operands + 1] + "')";
      return UsageError(why);
    }
    if (options.count > 0 && name != "monitor") {
      return UsageError("--count is for monitor only");
    }
    if (!options.socket.empty()) binder_cli::UseRegistrySocket(options.socket);
    // From here on a failure under --json is also a JSON document on stdout.
    binder_cli::SetReporting(kProgram, options.json);
    return binder_cli::Finish(command.run(options));
  }
  return UsageError("unknown command '" + name + "' (see --help)");
}
