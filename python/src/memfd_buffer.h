// The memory behind the arrays the Python module hands out: a memfd sealed against shrinking,
// made as the command-line client makes its buffers (imaging/memfd_buffer.h), and mapped shared
// into this process. A service maps the same pages, so an image in one goes to the service, and a
// result comes back, without a copy.
//
// Threads: the object is immutable once made; its bytes are written by whoever holds an array
// over them (and by a service during a call), which the module does not serialise.
#pragma once

#include <android/binder_auto_utils.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "imaging/image.h"

namespace offlinealgo_py {

class MemfdBuffer {
 public:
  // A zero-filled buffer big enough for layout, or null with *why set (one line, with the
  // system's reason).
  static std::unique_ptr<MemfdBuffer> Create(const imaging::ImageLayout& layout, std::string* why);
  // Unmaps the bytes and closes the descriptor; a service that still maps them keeps its own
  // mapping.
  ~MemfdBuffer();
  MemfdBuffer(const MemfdBuffer&) = delete;
  MemfdBuffer& operator=(const MemfdBuffer&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  const ::ndk::ScopedFileDescriptor& fd() const { return fd_; }

 private:
  MemfdBuffer(::ndk::ScopedFileDescriptor fd, uint8_t* data, size_t size)
      : fd_(std::move(fd)), data_(data), size_(size) {}

  ::ndk::ScopedFileDescriptor fd_;
  uint8_t* data_;
  size_t size_;
};

}  // namespace offlinealgo_py
