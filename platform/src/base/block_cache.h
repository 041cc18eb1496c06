// A per-thread cache of heap blocks, so that what a call allocates and frees again (parcels,
// their bytes, received bodies) is reused by the thread's next call instead of going back
// to malloc. Blocks come from malloc and go back to free; a block may be freed (or cached) by
// another thread than the one that took it.
//
// Bounded, so that a burst does not pin memory for the thread's life: a thread keeps at most
// Policy::kMaxBlocks blocks, each at most Policy::kMaxKeptBytes (a larger one is freed at
// once), so at most kMaxBlocks * kMaxKeptBytes per thread per policy.
//
// Threads: each thread has its own cache; nothing is shared. When a thread exits, its cache
// is freed, and blocks released after that (by later thread-exit destructors) go to free.
//
// Under AddressSanitizer a cached block is poisoned until it is taken again, so a use after
// release is still reported although the memory is not freed.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#if defined(__SANITIZE_ADDRESS__)
#define BH_BLOCK_CACHE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BH_BLOCK_CACHE_ASAN 1
#endif
#endif
#ifdef BH_BLOCK_CACHE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace binder_host {

struct HeapBlock {
  void* data = nullptr;
  size_t bytes = 0;  // usable size
};

template <typename Policy>
class ThreadBlockCache {
 public:
  // A cached block of at least `bytes` (the smallest that fits; of equal ones, the last
  // released, which is likeliest still in the CPU's cache), or an empty block.
  static HeapBlock Take(size_t bytes) {
    State& s = state_;
    size_t best = s.count;
    for (size_t i = s.count; i-- > 0;) {
      if (s.blocks[i].bytes >= bytes &&
          (best == s.count || s.blocks[i].bytes < s.blocks[best].bytes)) {
        best = i;
      }
    }
    if (best == s.count) return {};
    HeapBlock block = s.blocks[best];
    s.blocks[best] = s.blocks[--s.count];
#ifdef BH_BLOCK_CACHE_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block.data, block.bytes);
#endif
    return block;
  }

  // Keeps the block for this thread's next Take when the bounds allow; frees it otherwise.
  static void Release(HeapBlock block) {
    if (block.data == nullptr) return;
    State& s = state_;
    if (s.closed || block.bytes > Policy::kMaxKeptBytes || s.count == Policy::kMaxBlocks) {
      free(block.data);
      return;
    }
    // Touching the reaper registers its destructor for this thread (once).
    static_cast<void>(&reaper_);
#ifdef BH_BLOCK_CACHE_ASAN
    ASAN_POISON_MEMORY_REGION(block.data, block.bytes);
#endif
    s.blocks[s.count++] = block;
  }

  // Blocks this thread keeps now: for tests.
  static size_t CachedBlocks() { return state_.count; }

 private:
  // Trivially destructible, so it can be read at any point of the thread's exit.
  struct State {
    HeapBlock blocks[Policy::kMaxBlocks];
    size_t count;
    bool closed;
  };
  struct Reaper {
    ~Reaper() {
      State& s = state_;
      s.closed = true;
      while (s.count > 0) {
        HeapBlock block = s.blocks[--s.count];
#ifdef BH_BLOCK_CACHE_ASAN
        ASAN_UNPOISON_MEMORY_REGION(block.data, block.bytes);
#endif
        free(block.data);
      }
    }
  };
  static inline thread_local State state_{};
  static inline thread_local Reaper reaper_;
};

}  // namespace binder_host
