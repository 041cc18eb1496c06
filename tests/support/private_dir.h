// Private temporary directories for tests: made under /tmp with mode 0700, removed with all
// they hold when the test process exits (also after a failed assertion).
//
// Any thread may call PrivateDir(); a child that execs starts with none of its parent's.
#pragma once

#include <string>

namespace testing_support {

// A fresh private directory for this test process, or "" when none could be made.
std::string PrivateDir();

}  // namespace testing_support
