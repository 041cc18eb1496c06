/*
 * Appends what read() yields, up to 1024 bytes a time, until end of file or an error other than
 * EINTR.
 */
#include "support/read_to_end.h"

#include <errno.h>
#include <unistd.h>

namespace testing_support {

std::string ReadToEnd(int fd) {
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace testing_support
