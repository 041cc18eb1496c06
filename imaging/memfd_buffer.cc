/*
 * Builds and reads the shared buffers that carry pixels between this process and the service. A
 * buffer starts as a memfd sized from a layout and sealed, and is then filled either by writing
 * converted rows at stride offsets or through a shared mapping whose views point into it. Results
 * come back the same two ways, by reading rows into an Image or by looking at the mapping.
 * Descriptors and mappings are owned by move-only objects, so an early return on an error releases
 * what was already made. BufferHandle packs a duplicate descriptor with the layout's ints for the
 * call.
 */
#include "imaging/memfd_buffer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace imaging {

using ::aidl::android::hardware::common::NativeHandle;

::ndk::ScopedFileDescriptor OutputMemfd(const ImageLayout& layout, std::string* why) {
  ::ndk::ScopedFileDescriptor fd(
      memfd_create("offlinealgo-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.get() < 0) {
    *why = std::string("memfd_create: ") + strerror(errno);
    return fd;
  }
  // A new memfd has length zero, so it has to be sized before it can be filled through a mapping.
  // The added bytes read as zeros.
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
  // Converted first, so that row_bytes() below is the length of a row in the layout's own format.
  Image converted = ConvertImage(image, layout.format);
  for (int32_t y = 0; y < layout.height; ++y) {
    // Rows start stride bytes apart, but only row_bytes() are written: 300-byte rows with a stride
    // of 320 put row 2 at offset 640 and leave 20 bytes of padding zero. The cast comes first so
    // the product is formed in off_t.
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
  // Filled as a local and moved out at the end, so a failed read leaves *image as it was.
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

// The member initialisers have already made this object empty, so the assignment finds no old
// mapping to unmap.
MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept { *this = std::move(other); }

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) munmap(data_, size_);
    data_ = other.data_;
    size_ = other.size_;
    layout_ = other.layout_;
    writable_ = other.writable_;
    // Emptied so that only one object ever unmaps the region; other is then not ok().
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

MappedBuffer::~MappedBuffer() {
  if (data_ != nullptr) munmap(data_, size_);
}

MappedBuffer MappedBuffer::Map(int fd, const ImageLayout& layout, bool writable, std::string* why,
                               bool populate) {
  MappedBuffer mapped;
  const uint64_t size = layout.RequiredBytes();
  // The upper bound matters where size_t is 32 bits: the cast below would otherwise map less than
  // the layout needs.
  if (size == 0 || size > SIZE_MAX) {
    *why = "cannot map a buffer of that layout";
    return mapped;
  }
  // Populated at once: one call fills in the page tables (and, for a new memfd, allocates its
  // pages) instead of one fault per page as the rows are first touched.
  void* data =
      mmap(nullptr, static_cast<size_t>(size), writable ? PROT_READ | PROT_WRITE : PROT_READ,
           MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
  if (data == MAP_FAILED) {
    *why = std::string("cannot map a buffer: ") + strerror(errno);
    return mapped;
  }
  mapped.data_ = data;
  mapped.size_ = static_cast<size_t>(size);
  mapped.layout_ = layout;
  mapped.writable_ = writable;
  return mapped;
}

void MappedBuffer::Populate() const {
  if (data_ == nullptr) return;
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14
#define MADV_POPULATE_WRITE 23
#endif
  (void)madvise(data_, size_, writable_ ? MADV_POPULATE_WRITE : MADV_POPULATE_READ);
}

ImageView MappedBuffer::view() const {
  // An empty view, because a write through a PROT_READ mapping would fault.
  if (!writable_) return ImageView();
  return {static_cast<uint8_t*>(data_), layout_.width, layout_.height,
          static_cast<size_t>(layout_.stride), layout_.format};
}

ConstImageView MappedBuffer::const_view() const {
  return {static_cast<const uint8_t*>(data_), layout_.width, layout_.height,
          static_cast<size_t>(layout_.stride), layout_.format};
}

NativeHandle BufferHandle(const ::ndk::ScopedFileDescriptor& fd, const ImageLayout& layout) {
  std::vector<::ndk::ScopedFileDescriptor> fds;
  // The handle gets its own descriptor, so the caller's fd stays open and stays the caller's to
  // close.
  fds.push_back(fd.dup());
  return NativeHandle(std::move(fds), layout.ToInts());
}

}  // namespace imaging
