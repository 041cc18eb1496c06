#include "imaging/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/unique_fd.h"

namespace imaging {
namespace {

using binder_host::UniqueFd;

std::string WriteAll(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return strerror(n < 0 ? errno : EIO);
    data += n;
    left -= static_cast<size_t>(n);
  }
  return "";
}

}  // namespace

std::string ReadFileBytes(const std::string& path, size_t max_bytes, std::vector<uint8_t>* bytes) {
  const std::string shown = path == "-" ? "stdin" : path;
  const UniqueFd file(path == "-" ? dup(STDIN_FILENO) : open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.ok()) return shown + ": cannot open: " + strerror(errno);
  struct stat st;
  if (fstat(file.get(), &st) != 0) return shown + ": cannot stat: " + strerror(errno);
  if (S_ISDIR(st.st_mode)) return shown + ": is a directory, not an image file";
  std::string too_big =
      shown + ": the file is larger than " + std::to_string(max_bytes >> 20) + " MiB";
  // For a regular file its size is known up front, and the bytes go straight into the vector;
  // anything else grows as it comes.
  size_t expected = size_t{1} << 16;
  if (S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_big;
    expected = static_cast<size_t>(st.st_size) + 1;  // one more byte, to see the end at once
  }
  bytes->resize(expected);
  size_t have = 0;
  for (;;) {
    if (have == bytes->size()) {
      if (have > max_bytes) return too_big;
      bytes->resize(std::min(max_bytes + 1, have * 2));
    }
    const ssize_t n = read(file.get(), bytes->data() + have, bytes->size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return shown + ": cannot read: " + strerror(errno);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > max_bytes) return too_big;
  bytes->resize(have);
  return "";
}

std::string WriteFileBytes(const std::string& path, const std::string& bytes) {
  if (path == "-") {
    const std::string why = WriteAll(STDOUT_FILENO, bytes);
    return why.empty() ? "" : "stdout: cannot write: " + why;
  }
  UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.ok()) return path + ": cannot create: " + strerror(errno);
  std::string why = WriteAll(file.get(), bytes);
  // Closed here rather than by the owner, since close() is where some file systems report that
  // the bytes did not make it.
  if (close(file.release()) != 0 && why.empty()) why = strerror(errno);
  if (!why.empty()) {
    unlink(path.c_str());
    return path + ": cannot write: " + why;
  }
  return "";
}

}  // namespace imaging
