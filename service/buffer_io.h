// Images in buffers that a client hands over as descriptors (a memfd or a regular file),
// described by a handle's ints (width, height, stride, format), worked on in place.
//
// Hostile client: every description is checked against the buffer's real size (fstat) before a
// byte is touched. A buffer is mapped only when it cannot shrink under us, so no client can
// kill the service with SIGBUS by truncating it mid-call: a memfd sealed with F_SEAL_SHRINK
// (the client sets it) is mapped and read or written in place; anything else (a regular file,
// an unsealed or hugetlb memfd) is copied into the service's memory with pread and written
// back with pwrite, where a shrunk file gives an error instead. Descriptors that are not
// regular files (pipes, sockets, devices) are refused, so a read cannot block.
//
// Threads: a ClientBuffer belongs to the one call that opened it.
#pragma once

#include <aidl/android/hardware/common/NativeHandle.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "imaging/algorithms.h"
#include "imaging/image.h"

namespace algo_service {

class MappingCache;

// A failure with a service error code (service_errors.h), or success (code 0).
struct BufferStatus {
  int32_t code = 0;
  std::string message;

  bool ok() const { return code == 0; }
  static BufferStatus Ok() { return {}; }
};

// A buffer's handle holds exactly one descriptor and these ints (width, height, stride,
// format); a handle of any other shape is refused.
inline constexpr size_t kBufferInts = 4;

// Parses the handle's layout (kBadLayout for more or fewer ints than kBufferInts). `what`
// names the handle in messages.
BufferStatus ReadLayout(const ::aidl::android::hardware::common::NativeHandle& handle,
                        const char* what, imaging::ImageLayout* layout);

// Anonymous memory of a fixed size, given back to the system when it goes (not kept by
// malloc for later), for the copies of buffers that cannot be mapped.
class PrivateMemory {
 public:
  PrivateMemory() = default;
  ~PrivateMemory();
  PrivateMemory(PrivateMemory&& other) noexcept;
  PrivateMemory& operator=(PrivateMemory&& other) noexcept;
  // False when the system has no memory for it.
  bool Allocate(size_t size);
  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// One client buffer for the length of a call: Open checks it and maps what can be mapped;
// then Load (inputs) or Stage (the output) gives the pixels, and Flush (the output) hands the
// result back.
class ClientBuffer {
 public:
  ClientBuffer() = default;
  ~ClientBuffer();
  ClientBuffer(ClientBuffer&& other) noexcept;
  ClientBuffer& operator=(ClientBuffer&& other) noexcept;
  ClientBuffer(const ClientBuffer&) = delete;
  ClientBuffer& operator=(const ClientBuffer&) = delete;

  // Checks the handle's one descriptor (kBadBuffer for none or more than one) against layout
  // (a regular file of the size the layout needs, open for reading, or for writing when
  // `writable`) and maps it when it is sealed against shrinking. `what` names the buffer in
  // messages.
  // Mappings come from `cache` (kept for later calls) when it is not null.
  BufferStatus Open(const ::aidl::android::hardware::common::NativeHandle& handle, std::string what,
                    const imaging::ImageLayout& layout, bool writable,
                    MappingCache* cache = nullptr);

  // Bytes of the service's own memory this buffer takes: 0 when it is mapped (and used in
  // place), else a packed copy of its image.
  uint64_t PrivateBytes() const;
  // Bytes of client memory (shared memory with no page behind it yet) that this call will be
  // the first to touch, so the kernel charges them to the service: counted in its budget.
  // A client that punches holes into its buffer during the call can make this too low, by at
  // most that buffer's size (--max-pixels bounds it).
  uint64_t FreshBytes() const { return fresh_bytes_; }
  // True when both name the same file: an output that is also an input must not be written
  // while the input is read, so the caller stages it with PreferPrivate.
  bool SameFileAs(const ClientBuffer& other) const;
  // Works on a private copy even when the buffer is mapped (written back by Flush).
  void PreferPrivate() { prefer_private_ = true; }

  // Inputs: the image, mapped or read into a private copy.
  BufferStatus Load();
  // The output: where to write the result (in place, or a private copy).
  BufferStatus Stage();
  // The output: the result into the client's buffer, if it was staged privately. The padding
  // between rows belongs to the client and is left as it is.
  BufferStatus Flush();

  imaging::ConstImageView view() const;
  imaging::ImageView mutable_view() const;

 private:
  bool Private() const { return map_ == nullptr || prefer_private_; }
  void Unmap();

  std::string what_;
  imaging::ImageLayout layout_;
  int fd_ = -1;  // borrowed from the handle
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uint8_t* map_ = nullptr;
  size_t map_size_ = 0;
  bool prefer_private_ = false;
  uint64_t fresh_bytes_ = 0;
  MappingCache* cache_ = nullptr;  // where map_ came from, if anywhere
  PrivateMemory copy_;
};

}  // namespace algo_service
