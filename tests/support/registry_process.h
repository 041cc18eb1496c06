// A registry (the runtime's own, ABinderHost_serveServiceManager) in a child process, on a
// socket in a private temporary directory, for one test. Making one points
// $BINDER_SERVICE_MANAGER at it: for this process, whose registry client reads it once on first
// use, and for every process started afterwards.
//
// Used from the test's main thread; the child is killed and reaped when the object goes.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/child_process.h"

namespace testing_support {

class RegistryProcess {
 public:
  // allow_uids: users besides its own and root whose processes it accepts
  // (ABinderHost_allowUid).
  explicit RegistryProcess(const std::vector<uid_t>& allow_uids = {});

  // Whether the registry is listening.
  bool ok() const { return child_.running(); }
  const std::string& socket_path() const { return path_; }
  pid_t pid() const { return child_.pid(); }
  ChildProcess& process() { return child_; }

  // A session of our own to the registry, apart from this process's registry client: the
  // registry's object (counted), or null. For tests that speak its protocol by hand.
  AIBinder* ConnectDirectly() const;

 private:
  std::string path_;
  ChildProcess child_;
};

}  // namespace testing_support
