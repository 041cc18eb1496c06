// The client's side of image buffers: memfds laid out the way the service reads them.
#pragma once

#include <aidl/android/hardware/common/NativeHandle.h>
#include <android/binder_auto_utils.h>

#include <string>

#include "imaging/image.h"

namespace offlinealgo_ref {

// A memfd holding image in `layout` (whose size must be the image's; the format is converted),
// or -1 with *why set.
::ndk::ScopedFileDescriptor ImageToMemfd(const Image& image, const ImageLayout& layout,
                                         std::string* why);
// An empty memfd big enough for layout, sealed against shrinking (so the service maps it), or
// -1 with *why set.
::ndk::ScopedFileDescriptor OutputMemfd(const ImageLayout& layout, std::string* why);
// The image a buffer holds in `layout`. Empty on success, else why not.
std::string ImageFromFd(int fd, const ImageLayout& layout, Image* image);

// A handle that carries a duplicate of fd and the layout's ints.
::aidl::android::hardware::common::NativeHandle BufferHandle(const ::ndk::ScopedFileDescriptor& fd,
                                                             const ImageLayout& layout);

}  // namespace offlinealgo_ref
