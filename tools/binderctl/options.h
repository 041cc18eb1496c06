// binderctl's command line, GNU style (getopt_long): options before or after the command,
// `--opt=value` or `--opt value`, `--` ends the options. For `dump` and `shell`, everything after
// the service name belongs to the service, unchanged (its own flags and `--` included).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace binderctl {

struct Options {
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  bool json = false;
  std::string socket;             // empty: the default registry socket
  long count = 0;                 // monitor: stop after this many calls; 0: never
  std::vector<std::string> args;  // the command, its operands and, for dump/shell, the service's
};

enum class Parsed { kRun, kHelp, kVersion, kBad };

// Parses argv. For kBad, *error is one line naming the bad argument (no program name).
Parsed ParseArgs(int argc, char** argv, Options* options, std::string* error);

}  // namespace binderctl
