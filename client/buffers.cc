/*
 * Moves images between Image objects and memfds whose rows start layout.stride bytes apart.
 * ImageToMemfd gets a sized and sealed memfd from OutputMemfd and writes the converted rows into
 * it, ImageFromFd reads rows back, and BufferHandle pairs a descriptor with its layout. Failures
 * come back as text, with an empty descriptor where one was to be made.
 */
#include "client/buffers.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace offlinealgo_ref {

using ::aidl::android::hardware::common::NativeHandle;

::ndk::ScopedFileDescriptor OutputMemfd(const ImageLayout& layout, std::string* why) {
  ::ndk::ScopedFileDescriptor fd(
      memfd_create("offlinealgo-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.get() < 0) {
    *why = std::string("memfd_create: ") + strerror(errno);
    return fd;
  }
  if (ftruncate(fd.get(), static_cast<off_t>(layout.RequiredBytes())) != 0) {
    *why = std::string("cannot size a buffer: ") + strerror(errno);
    return ::ndk::ScopedFileDescriptor();
  }
  // Sealed against shrinking, the service maps the buffer and works in place instead of
  // copying it.
  if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
    *why = std::string("cannot seal a buffer: ") + strerror(errno);
    return ::ndk::ScopedFileDescriptor();
  }
  return fd;
}

::ndk::ScopedFileDescriptor ImageToMemfd(const Image& image, const ImageLayout& layout,
                                         std::string* why) {
  if (image.width != layout.width || image.height != layout.height) {
    *why = "layout and image sizes differ";
    return ::ndk::ScopedFileDescriptor();
  }
  ::ndk::ScopedFileDescriptor fd = OutputMemfd(layout, why);
  if (fd.get() < 0) return fd;
  Image converted = ConvertImage(image, layout.format);
  for (int32_t y = 0; y < layout.height; ++y) {
    // With a stride of 16, row 2 starts at byte 32. Bytes between the end of a row and the next
    // stride keep the zeros that ftruncate left.
    off_t offset = static_cast<off_t>(y) * layout.stride;
    if (pwrite(fd.get(), converted.at(0, y), converted.row_bytes(), offset) !=
        static_cast<ssize_t>(converted.row_bytes())) {
      *why = std::string("cannot fill a buffer: ") + strerror(errno);
      return ::ndk::ScopedFileDescriptor();
    }
  }
  return fd;
}

std::string ImageFromFd(int fd, const ImageLayout& layout, Image* image) {
  // Rows are read into a local image first, so a failed read leaves the caller's *image untouched.
  Image out(layout.width, layout.height, layout.format);
  for (int32_t y = 0; y < layout.height; ++y) {
    off_t offset = static_cast<off_t>(y) * layout.stride;
    if (pread(fd, out.at(0, y), out.row_bytes(), offset) != static_cast<ssize_t>(out.row_bytes())) {
      return std::string("cannot read the output buffer: ") + strerror(errno);
    }
  }
  *image = std::move(out);
  return "";
}

NativeHandle BufferHandle(const ::ndk::ScopedFileDescriptor& fd, const ImageLayout& layout) {
  std::vector<::ndk::ScopedFileDescriptor> fds;
  // The handle owns the duplicate, so the caller's fd stays open after the handle is gone.
  fds.push_back(fd.dup());
  return NativeHandle(std::move(fds), layout.ToInts());
}

}  // namespace offlinealgo_ref
