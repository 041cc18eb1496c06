// binderctl's commands. Each takes the parsed options (args[0] is the command), writes data to
// stdout and one-line diagnostics to stderr, and returns the exit code (libcli/exit_codes.h).
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_status.h>

#include <string>
#include <vector>

#include "binderctl/options.h"
#include "binderctl/signatures.h"

namespace binderctl {

inline constexpr char kProgram[] = "binderctl";

int List(const Options& options);
int Ping(const Options& options);
int Wait(const Options& options);
int Dump(const Options& options);
int Shell(const Options& options);
int Describe(const Options& options);
int Monitor(const Options& options);
int Call(const Options& options);

// Shared by the commands above.
// The named service, or an exit code (with its line on stderr); `wait` waits for it within the
// timeout, otherwise the registry is asked once.
int FindNamed(const std::string& name, const Options& options, bool wait, ndk::SpAIBinder* binder);
// One line for a failed call to `name`; the exit code that goes with it.
int FailWithStatus(const std::string& name, const char* what, binder_status_t status);

// Where the methods of a service come from: its own description, the one this package's
// headers give for its interface (a service built without the description), or nowhere.
enum class MethodSource { kService, kBuiltIn, kNone };
// The interface descriptor and methods of the service `name` behind `binder`, or an exit code
// with its line on stderr.
int ServiceMethods(const std::string& name, const ndk::SpAIBinder& binder, std::string* descriptor,
                   std::vector<MethodSignature>* methods, MethodSource* source);

}  // namespace binderctl
