// CachedAllocator: a std::allocator stand-in whose storage comes from a per-thread cache of
// small blocks (base/block_cache.h), for the little tables a call builds and drops again (a
// parcel's binders and descriptors, the descriptors a message brought), so that a steady call
// with a few descriptors or binders allocates nothing for them.
//
// Bounds: eight blocks of at most 4 KiB per thread (a table of 253 descriptors is 2 KiB);
// larger tables come from malloc and go back to free.
//
// Threads: as the cache's: storage may be taken on one thread and given back on another.
#pragma once

#include <stddef.h>
#include <stdlib.h>

#include <new>

#include "base/block_cache.h"

namespace binder_host {

struct SideTableCachePolicy {
  static constexpr size_t kMaxBlocks = 8;
  static constexpr size_t kMaxKeptBytes = 4u << 10;
};
using SideTableCache = ThreadBlockCache<SideTableCachePolicy>;

template <typename T>
struct CachedAllocator {
  using value_type = T;
  CachedAllocator() = default;
  template <typename U>
  CachedAllocator(const CachedAllocator<U>&) {}  // implicit: containers rebind it
  T* allocate(size_t n) {
    HeapBlock block = SideTableCache::Take(n * sizeof(T));
    if (block.data == nullptr) block.data = malloc(n * sizeof(T));
    if (block.data == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block.data);
  }
  // A cached block may be larger than asked for; kept as the size asked, it only wastes.
  void deallocate(T* p, size_t n) { SideTableCache::Release({p, n * sizeof(T)}); }
};
template <typename T, typename U>
bool operator==(const CachedAllocator<T>&, const CachedAllocator<U>&) {
  return true;
}
template <typename T, typename U>
bool operator!=(const CachedAllocator<T>&, const CachedAllocator<U>&) {
  return false;
}

}  // namespace binder_host
