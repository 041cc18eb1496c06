// binderctl's commands. Each takes the parsed options (args[0] is the command), writes data to
// stdout and one-line diagnostics to stderr, and returns the exit code (cli/exit_codes.h).
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_status.h>

#include <string>

#include "binderctl/options.h"

namespace binderctl {

inline constexpr char kProgram[] = "binderctl";

int List(const Options& options);
int Ping(const Options& options);
int Wait(const Options& options);
int Dump(const Options& options);
int Shell(const Options& options);
int Describe(const Options& options);
int Monitor(const Options& options);

// Shared by the commands above.
// The named service, or an exit code (with its line on stderr); `wait` waits for it within the
// timeout, otherwise the registry is asked once.
int FindNamed(const std::string& name, const Options& options, bool wait, ndk::SpAIBinder* binder);
// One line for a failed call to `name`; the exit code that goes with it.
int FailWithStatus(const std::string& name, const char* what, binder_status_t status);

}  // namespace binderctl
