// Everything a descriptor yields until end of file (a pipe's write ends all closed), for tests
// that check what a program or a dump wrote. The descriptor stays open.
#pragma once

#include <string>

namespace testing_support {

std::string ReadToEnd(int fd);

}  // namespace testing_support
