#include "binderctl/options.h"

#include <errno.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>

#include "libcli/registry.h"
#include "libcli/report.h"

namespace binderctl {

namespace {

// Starts above the range of char so that no long option's value can equal 'h', 'V', ':' or '?'.
enum OptionId : int { kSocket = 256, kTimeout, kJson, kCount };

const option kLongOptions[] = {
    {"socket", required_argument, nullptr, kSocket},
    {"timeout", required_argument, nullptr, kTimeout},
    {"json", no_argument, nullptr, kJson},
    {"count", required_argument, nullptr, kCount},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Commands whose arguments after the service name go to the service (for call: its method and
// values, which may start with '-').
bool PassesThrough(const std::vector<std::string>& args) {
  return args.size() >= 2 && (args[0] == "dump" || args[0] == "shell" || args[0] == "call");
}

bool ParseCount(const char* text, long* out) {
  // strtol would accept leading spaces and a sign; requiring a digit first also rejects an empty
  // string.
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  // errno catches overflow, and *end catches trailing text such as "5x".
  if (errno != 0 || *end != '\0' || value <= 0) return false;
  *out = value;
  return true;
}

}  // namespace

Parsed ParseArgs(int argc, char** argv, Options* options, std::string* error) {
  opterr = 0;  // our own one-line messages
  optind = 1;
  bool operands_only = false;
  while (optind < argc) {
    if (PassesThrough(options->args) || operands_only) {
      options->args.push_back(argv[optind++]);
      continue;
    }
    const int before = optind;
    // "+": stop at the first operand, so that it can be taken (and the service's arguments
    // left alone) before getopt looks further.
    int c = getopt_long(argc, argv, "+:hV", kLongOptions, nullptr);
    if (c == -1) {
      if (optind > before) {  // getopt stepped over "--"
        operands_only = true;
      } else {
        options->args.push_back(argv[optind++]);
      }
      continue;
    }
    const char* last = argv[optind - 1];
    switch (c) {
      case 'h':
        return Parsed::kHelp;
      case 'V':
        return Parsed::kVersion;
      case kJson:
        options->json = true;
        break;
      case kSocket:
        if (*optarg == '\0') {
          *error = "--socket needs a path (see --help)";
          return Parsed::kBad;
        }
        options->socket = optarg;
        break;
      case kTimeout:
        if (!binder_cli::ParseSeconds(optarg, &options->timeout)) {
          *error = std::string("bad value '") + optarg + "' for --timeout: it takes seconds";
          return Parsed::kBad;
        }
        break;
      case kCount:
        if (!ParseCount(optarg, &options->count)) {
          *error = std::string("bad value '") + optarg +
                   "' for --count: it takes a number of calls above 0";
          return Parsed::kBad;
        }
        break;
      default:  // ':' or '?'
        *error = binder_cli::OptionError(c, last, optopt, kLongOptions) + " (see --help)";
        return Parsed::kBad;
    }
  }
  return Parsed::kRun;
}

}  // namespace binderctl
