#include "service/buffer_io.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "imaging/service_errors.h"

namespace offlinealgo_ref {
namespace {

using ::aidl::android::hardware::common::NativeHandle;

BufferStatus Fail(int32_t code, const char* what, const std::string& message) {
  return {code, std::string(what) + ": " + message};
}

// Reads exactly size bytes at offset; false (with errno, or 0 for a short file) otherwise.
bool PreadFull(int fd, uint8_t* data, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = pread(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

bool PwriteFull(int fd, const uint8_t* data, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

BufferStatus CheckBuffer(const NativeHandle& handle, const char* what, uint64_t needed,
                         bool writable, int* fd_out) {
  if (handle.fds.empty() || handle.fds[0].get() < 0) {
    return Fail(kBadBuffer, what, "no buffer descriptor");
  }
  int fd = handle.fds[0].get();
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return Fail(kBadBuffer, what, std::string("cannot stat the buffer: ") + strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(kBadBuffer, what, "the descriptor is not a memfd or regular file");
  }
  if (static_cast<uint64_t>(st.st_size) < needed) {
    return Fail(kBadBuffer, what,
                "the buffer holds " + std::to_string(st.st_size) + " bytes, its layout needs " +
                    std::to_string(needed));
  }
  int flags = fcntl(fd, F_GETFL);
  int mode = flags & O_ACCMODE;
  if (flags < 0 || (writable ? mode == O_RDONLY : mode == O_WRONLY)) {
    return Fail(
        kBadBuffer, what,
        writable ? "the buffer is not open for writing" : "the buffer is not open for reading");
  }
  // O_APPEND would send every pwrite to the end of the file instead of its row.
  if (writable && (flags & O_APPEND) != 0) {
    return Fail(kBadBuffer, what, "the buffer is open for appending only");
  }
  *fd_out = fd;
  return BufferStatus::Ok();
}

BufferStatus ReadLayout(const NativeHandle& handle, const char* what, ImageLayout* layout) {
  std::string why = ParseLayout(handle.ints, layout);
  if (!why.empty()) return Fail(kBadLayout, what, why);
  return BufferStatus::Ok();
}

BufferStatus ReadImage(const NativeHandle& handle, const char* what, ImageLayout* layout,
                       Image* image) {
  BufferStatus status = ReadLayout(handle, what, layout);
  if (!status.ok()) return status;
  int fd = -1;
  status = CheckBuffer(handle, what, layout->RequiredBytes(), false, &fd);
  if (!status.ok()) return status;
  Image out(layout->width, layout->height, layout->format);
  const size_t row = out.row_bytes();
  if (static_cast<size_t>(layout->stride) == row) {
    if (!PreadFull(fd, out.pixels.data(), out.pixels.size(), 0)) {
      return Fail(kIoError, what, errno != 0 ? strerror(errno) : "the buffer shrank while read");
    }
  } else {
    for (int32_t y = 0; y < layout->height; ++y) {
      if (!PreadFull(fd, out.at(0, y), row, static_cast<off_t>(y) * layout->stride)) {
        return Fail(kIoError, what, errno != 0 ? strerror(errno) : "the buffer shrank while read");
      }
    }
  }
  *image = std::move(out);
  return BufferStatus::Ok();
}

BufferStatus WriteImage(const NativeHandle& handle, const char* what, const ImageLayout& layout,
                        const Image& image) {
  if (layout.width != image.width || layout.height != image.height) {
    return Fail(kFrameMismatch, what,
                "the output is " + std::to_string(layout.width) + "x" +
                    std::to_string(layout.height) + ", the result " + std::to_string(image.width) +
                    "x" + std::to_string(image.height));
  }
  int fd = -1;
  BufferStatus status = CheckBuffer(handle, what, layout.RequiredBytes(), true, &fd);
  if (!status.ok()) return status;
  Image converted = ConvertImage(image, layout.format);
  const size_t row = converted.row_bytes();
  bool ok = true;
  if (static_cast<size_t>(layout.stride) == row) {
    ok = PwriteFull(fd, converted.pixels.data(), converted.pixels.size(), 0);
  } else {
    // Row by row: the padding between rows belongs to the client and is left as it is.
    for (int32_t y = 0; ok && y < layout.height; ++y) {
      ok = PwriteFull(fd, converted.at(0, y), row, static_cast<off_t>(y) * layout.stride);
    }
  }
  if (!ok) return Fail(kIoError, what, std::string("cannot write: ") + strerror(errno));
  return BufferStatus::Ok();
}

}  // namespace offlinealgo_ref
