// gtest main that can also run as one of the test binary's named children.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "support/child_process.h"

namespace {

// The kernel lets one user have at most the sender's soft descriptor limit in flight in unix
// sockets. CTest runs the cases in parallel under one user, and the cases that flood
// descriptors on purpose would otherwise make an innocent case's send fail with no memory.
// Cases that test descriptor limits set their own.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  RaiseDescriptorLimit();
  int exit_code = 0;
  if (testing_support::RunChildIfRequested(argc, argv, &exit_code)) return exit_code;
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
