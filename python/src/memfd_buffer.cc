/*
 * Makes a memory file big enough for an image and maps it: Create checks the size, gets the
 * descriptor, maps it, and builds the object only once all three have worked, so the destructor
 * has a real mapping to undo.
 */
#include "memfd_buffer.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include "imaging/memfd_buffer.h"

namespace offlinealgo_py {

std::unique_ptr<MemfdBuffer> MemfdBuffer::Create(const imaging::ImageLayout& layout,
                                                 std::string* why) {
  const uint64_t bytes = layout.RequiredBytes();
  if (bytes == 0 || bytes > SIZE_MAX) {
    *why = "an image of " + std::to_string(layout.width) + "x" + std::to_string(layout.height) +
           " pixels cannot be held in a buffer";
    return nullptr;
  }
  ::ndk::ScopedFileDescriptor fd = imaging::OutputMemfd(layout, why);
  if (fd.get() < 0) return nullptr;
  void* data =
      mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED) {
    *why = std::string("cannot map a buffer: ") + strerror(errno);
    // The descriptor closes itself on this return, as fd still owns it.
    return nullptr;
  }
  return std::unique_ptr<MemfdBuffer>(
      new MemfdBuffer(std::move(fd), static_cast<uint8_t*>(data), static_cast<size_t>(bytes)));
}

MemfdBuffer::~MemfdBuffer() { munmap(data_, size_); }

}  // namespace offlinealgo_py
