// Private temporary directories for tests, removed with everything in them when the test
// process that made them exits (also after failed tests), never by its children.
#pragma once

#include <string>

namespace testing_support {

// A fresh directory /tmp/<prefix>-XXXXXX, mode 0700; "" when it cannot be made.
std::string MakeTempDir(const std::string& prefix);

// Removes path and everything below it (without following symbolic links).
void RemoveTree(const std::string& path);

}  // namespace testing_support
