// ByteBuffer: a growable run of bytes that, unlike std::vector<uint8_t>, does not zero what
// it grows into, for bytes that are about to be overwritten (a received body, a parcel's
// next write), and takes and gives back its storage through the thread's block cache, so
// that steady calls reuse the same few blocks instead of allocating.
//
// Bytes past the old size after ResizeUninitialized are indeterminate until written: callers
// write them at once (recv into them, memcpy over them) or use ResizeZeroed.
//
// Threads: one thread at a time per buffer; the storage may be released on any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "base/block_cache.h"

namespace binder_host {

// Bytes of parcels and messages kept per thread: six small blocks of at most 256 KiB, kept
// for the thread's life (a call of 64 KiB has four in flight on the server: the first packet,
// the body it grew into, the reply and the reply's first block), and two large blocks of at
// most 2 MiB (the largest message body, so a steady call of any size that can travel
// allocates nothing), kept while the thread goes on using large blocks (see block_cache.h):
// at most 1.5 MiB + 4 MiB per thread, and 1.5 MiB once the thread has made 64 requests
// without a large one. Two large, because a server holds the large request it received while
// it builds an equally large reply.
struct ByteBufferCachePolicy {
  static constexpr size_t kMaxBlocks = 6;
  static constexpr size_t kMaxKeptBytes = 256u << 10;
  static constexpr size_t kMaxLargeBlocks = 2;
  static constexpr size_t kMaxLargeBytes = 2u << 20;
  static constexpr uint64_t kLargeIdleTakes = 64;
};
using ByteBufferCache = ThreadBlockCache<ByteBufferCachePolicy>;

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer() { ByteBufferCache::Release({data_, capacity_}); }
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      ByteBufferCache::Release({data_, capacity_});
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // A copy of bytes; empty on allocation failure (check size()).
  static ByteBuffer CopyOf(const void* bytes, size_t len) {
    ByteBuffer b;
    if (len != 0 && b.ResizeUninitialized(len)) memcpy(b.data_, bytes, len);
    return b;
  }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }

  // Room for at least `bytes` in all, keeping the contents; false (nothing changed) when
  // memory runs out. A cached block that fits is used before malloc is asked.
  [[nodiscard]] bool Reserve(size_t bytes) {
    if (bytes <= capacity_) return true;
    HeapBlock block = ByteBufferCache::Take(bytes);
    if (block.data == nullptr) {
      // Beyond a few KiB a block is made a power of two (as a parcel grows), so that the
      // bodies of one size class all fit the blocks the cache keeps: a received 1 MiB body
      // goes into the block that last call's 1 MiB parcel grew, and no odd-sized block takes
      // a cache slot that a parcel of the same call then misses.
      const size_t size = AllocationSize(bytes);
      block.data = malloc(size);
      if (block.data == nullptr) return false;
      block.bytes = size;
    }
    if (size_ != 0) memcpy(block.data, data_, size_);
    ByteBufferCache::Release({data_, capacity_});
    data_ = static_cast<uint8_t*>(block.data);
    capacity_ = block.bytes;
    return true;
  }

  // Room for `bytes` from a block this thread's cache already holds, if one fits: for a
  // size that a peer announced, which must not cost fresh memory before the bytes arrive.
  // False (nothing changed) when none does.
  bool ReserveFromCache(size_t bytes) {
    if (bytes <= capacity_) return true;
    HeapBlock block = ByteBufferCache::Take(bytes);
    if (block.data == nullptr) return false;
    if (size_ != 0) memcpy(block.data, data_, size_);
    ByteBufferCache::Release({data_, capacity_});
    data_ = static_cast<uint8_t*>(block.data);
    capacity_ = block.bytes;
    return true;
  }

  // Sets the size; bytes beyond the old size are left as they are (see the file comment).
  [[nodiscard]] bool ResizeUninitialized(size_t bytes) {
    if (!Reserve(bytes)) return false;
    size_ = bytes;
    return true;
  }
  // The same, zeroing what it grows into.
  [[nodiscard]] bool ResizeZeroed(size_t bytes) {
    size_t old = size_;
    if (!ResizeUninitialized(bytes)) return false;
    if (bytes > old) memset(data_ + old, 0, bytes - old);
    return true;
  }
  // Shrinks to `bytes` (no more than size()), keeping the storage.
  void Truncate(size_t bytes) { size_ = std::min(size_, bytes); }
  // Empties the buffer, keeping the storage.
  void Clear() { size_ = 0; }

 private:
  static size_t AllocationSize(size_t bytes) {
    constexpr size_t kRoundFrom = 4u << 10;
    if (bytes <= kRoundFrom || bytes > ByteBufferCachePolicy::kMaxLargeBytes) return bytes;
    size_t size = kRoundFrom;
    while (size < bytes) size *= 2;
    return size;
  }

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

inline bool operator==(const ByteBuffer& a, const ByteBuffer& b) {
  return a.size() == b.size() && (a.size() == 0 || memcmp(a.data(), b.data(), a.size()) == 0);
}
inline bool operator!=(const ByteBuffer& a, const ByteBuffer& b) { return !(a == b); }

}  // namespace binder_host
