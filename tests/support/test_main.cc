// gtest main that can also run as one of the test binary's named children.
#include <gtest/gtest.h>

#include "support/child_process.h"

int main(int argc, char** argv) {
  int exit_code = 0;
  if (testing_support::RunChildIfRequested(argc, argv, &exit_code)) return exit_code;
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
