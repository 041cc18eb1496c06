// Images in buffers that a client hands over as descriptors (a memfd or a regular file),
// described by a handle's ints (width, height, stride, format).
//
// Hostile client: every description is checked against the buffer's real size (fstat) before a
// byte is read, and bytes move with pread/pwrite, never through a mapping, so a client that
// shrinks its file while we work gets an error instead of killing us with SIGBUS. Descriptors
// that are not regular files (pipes, sockets, devices) are refused, so a read cannot block.
#pragma once

#include <aidl/android/hardware/common/NativeHandle.h>

#include <cstdint>
#include <string>

#include "imaging/image.h"

namespace offlinealgo_ref {

// A failure with a service error code (service_errors.h), or success (code 0).
struct BufferStatus {
  int32_t code = 0;
  std::string message;

  bool ok() const { return code == 0; }
  static BufferStatus Ok() { return {}; }
};

// The handle's first descriptor, checked to be a regular file of at least `needed` bytes
// (and open for writing when `writable`). `what` names the handle in messages.
BufferStatus CheckBuffer(const ::aidl::android::hardware::common::NativeHandle& handle,
                         const char* what, uint64_t needed, bool writable, int* fd);

// Parses the handle's layout and reads its image.
BufferStatus ReadImage(const ::aidl::android::hardware::common::NativeHandle& handle,
                       const char* what, ImageLayout* layout, Image* image);

// Parses the handle's layout only (an output buffer's).
BufferStatus ReadLayout(const ::aidl::android::hardware::common::NativeHandle& handle,
                        const char* what, ImageLayout* layout);

// Writes image, converted to the layout's format, into the handle's buffer. The layout's size
// must be the image's.
BufferStatus WriteImage(const ::aidl::android::hardware::common::NativeHandle& handle,
                        const char* what, const ImageLayout& layout, const Image& image);

}  // namespace offlinealgo_ref
