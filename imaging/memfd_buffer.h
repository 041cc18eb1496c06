// The client's side of image buffers: memfds laid out the way the service reads them, and
// shared mappings of them, so files decode straight into a buffer and encode straight from
// one. No state beyond each object; a MappedBuffer belongs to one thread at a time.
#pragma once

#include <aidl/android/hardware/common/NativeHandle.h>
#include <android/binder_auto_utils.h>

#include <string>

#include "imaging/image.h"

namespace imaging {

// A memfd holding image in `layout` (whose size must be the image's; the format is converted),
// or -1 with *why set.
::ndk::ScopedFileDescriptor ImageToMemfd(const Image& image, const ImageLayout& layout,
                                         std::string* why);
// An empty memfd big enough for layout, sealed against shrinking (so the service maps it), or
// -1 with *why set.
::ndk::ScopedFileDescriptor OutputMemfd(const ImageLayout& layout, std::string* why);
// The image a buffer holds in `layout`. Empty on success, else why not.
std::string ImageFromFd(int fd, const ImageLayout& layout, Image* image);

// A buffer's bytes mapped shared into this process: what is written through view() lands in
// the buffer itself. Unmapped when it goes.
class MappedBuffer {
 public:
  MappedBuffer() = default;
  MappedBuffer(MappedBuffer&& other) noexcept;
  MappedBuffer& operator=(MappedBuffer&& other) noexcept;
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  ~MappedBuffer();

  // Maps fd, which holds `layout` (at least RequiredBytes), for reading or also for writing.
  // With populate, the pages are all faulted in by the call (allocated, for a new memfd);
  // else as they are first touched, or by Populate. Not ok() on failure, with *why set.
  static MappedBuffer Map(int fd, const ImageLayout& layout, bool writable, std::string* why,
                          bool populate = true);

  // Faults every page in, as the first touch would, without touching the bytes: safe while
  // another thread writes them. Run beside a decoder writing into a new buffer, it allocates
  // the pages ahead of it. Best effort: where the kernel cannot, the pages come on first use.
  void Populate() const;

  bool ok() const { return data_ != nullptr; }
  // The pixels; view() only for a writable mapping.
  ImageView view() const;
  ConstImageView const_view() const;

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
  ImageLayout layout_;
  bool writable_ = false;
};

// A handle that carries a duplicate of fd and the layout's ints.
::aidl::android::hardware::common::NativeHandle BufferHandle(const ::ndk::ScopedFileDescriptor& fd,
                                                             const ImageLayout& layout);

}  // namespace imaging
