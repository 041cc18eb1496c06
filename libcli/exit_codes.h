// Exit codes shared by the runtime tool, the reference client and the reference service, so
// scripts can tell what went wrong without reading messages.
#pragma once

namespace binder_cli {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,     // the call was made and failed (a service error, a refused command)
  kExitUsage = 2,       // bad command line
  kExitNotFound = 3,    // no service of that name in the registry
  kExitDeadObject = 4,  // the service's process died during the call
  kExitTimeout = 5,     // no answer within --timeout
  kExitNoRegistry = 6,  // the registry socket does not answer
  kExitIo = 7,          // a local file could not be read or written
};

}  // namespace binder_cli
