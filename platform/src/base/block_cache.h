// A per-thread cache of heap blocks, so that what a call allocates and frees again (parcels,
// their bytes, received bodies) is reused by the thread's next call instead of going back
// to malloc. Blocks come from malloc and go back to free; a block may be freed (or cached) by
// another thread than the one that took it.
//
// Bounded, so that a burst does not pin memory for the thread's life. Two tiers:
//  - small blocks, at most Policy::kMaxKeptBytes each: the thread keeps up to
//    Policy::kMaxBlocks of them for as long as it lives, the longest kept making room when
//    a new one comes to a full cache;
//  - large blocks, above kMaxKeptBytes and at most Policy::kMaxLargeBytes each (for a policy
//    that has a large tier): up to Policy::kMaxLargeBlocks, each kept only while the thread
//    keeps using large blocks. A large block that Policy::kLargeIdleTakes requests of this
//    thread's have passed by is freed at the next request, so a thread that made a few huge
//    calls and went back to small ones gives the megabytes back within a few calls. (A thread
//    that stops making calls altogether keeps what it had until it calls again or exits.)
// At most kMaxBlocks * kMaxKeptBytes + kMaxLargeBlocks * kMaxLargeBytes per thread per policy.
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

#include <type_traits>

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

// A policy's large tier: none unless it names one (kMaxLargeBlocks, kMaxLargeBytes,
// kLargeIdleTakes).
template <typename Policy, typename = void>
struct LargeTier {
  static constexpr size_t kMaxLargeBlocks = 0;
  static constexpr size_t kMaxLargeBytes = 0;
  static constexpr uint64_t kLargeIdleTakes = 0;
};
template <typename Policy>
struct LargeTier<Policy, std::void_t<decltype(Policy::kMaxLargeBlocks)>> {
  static constexpr size_t kMaxLargeBlocks = Policy::kMaxLargeBlocks;
  static constexpr size_t kMaxLargeBytes = Policy::kMaxLargeBytes;
  static constexpr uint64_t kLargeIdleTakes = Policy::kLargeIdleTakes;
};

template <typename Policy>
class ThreadBlockCache {
 public:
  // A cached block of at least `bytes` (the smallest that fits), or an empty block. A small
  // request never takes a large block: that would keep the large block alive (and pinned)
  // for as long as the thread makes small calls.
  static HeapBlock Take(size_t bytes) {
    State& s = state_;
    ++s.takes;
    if (s.large_count > 0) DropIdleLarge(s);
    const bool small = !IsLarge(bytes);
    size_t best = kSlots;
    for (size_t i = kSlots; i-- > 0;) {
      const HeapBlock& b = s.slots[i].block;
      if (b.data != nullptr && b.bytes >= bytes && !(small && IsLarge(b.bytes)) &&
          (best == kSlots || b.bytes < s.slots[best].block.bytes)) {
        best = i;
      }
    }
    if (best == kSlots) return {};
    HeapBlock block = s.slots[best].block;
    s.slots[best].block = {};
    if (IsLarge(block.bytes)) {
      --s.large_count;
    } else {
      --s.small_count;
    }
#ifdef BH_BLOCK_CACHE_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block.data, block.bytes);
#endif
    return block;
  }

  // Keeps the block for this thread's next Take when the bounds allow; frees it otherwise.
  static void Release(HeapBlock block) {
    if (block.data == nullptr) return;
    State& s = state_;
    const bool large = IsLarge(block.bytes);
    if (s.closed || block.bytes > (large ? Large::kMaxLargeBytes : Policy::kMaxKeptBytes)) {
      free(block.data);
      return;
    }
    size_t at = kSlots;
    if (large) {
      at = s.large_count < Large::kMaxLargeBlocks ? FreeSlot(s) : SmallestLarge(s);
      if (s.large_count == Large::kMaxLargeBlocks) {
        // Full: keep the larger of the two, which serves more of the calls to come.
        HeapBlock& kept = s.slots[at].block;
        if (kept.bytes >= block.bytes) {
          free(block.data);
          return;
        }
        Free(kept);
        --s.large_count;
      }
      ++s.large_count;
    } else if (s.small_count == Policy::kMaxBlocks) {
      // Full: the block kept longest goes, so that the cache follows what the thread's calls
      // use now (a run of large calls after many small ones) instead of refusing it forever.
      at = OldestSmall(s);
      Free(s.slots[at].block);
    } else {
      at = FreeSlot(s);
      ++s.small_count;
    }
    // Touching the reaper registers its destructor for this thread (once).
    static_cast<void>(&reaper_);
#ifdef BH_BLOCK_CACHE_ASAN
    ASAN_POISON_MEMORY_REGION(block.data, block.bytes);
#endif
    s.slots[at] = {block, s.takes};
  }

  // Blocks this thread keeps now, of either tier: for tests.
  static size_t CachedBlocks() { return state_.small_count + state_.large_count; }
  static size_t CachedLargeBlocks() { return state_.large_count; }

 private:
  using Large = LargeTier<Policy>;
  static constexpr size_t kSlots = Policy::kMaxBlocks + Large::kMaxLargeBlocks;
  static constexpr bool IsLarge(size_t bytes) { return bytes > Policy::kMaxKeptBytes; }

  struct Slot {
    HeapBlock block;     // empty: a free slot
    uint64_t stamp = 0;  // the thread's request count when the block was kept
  };
  // Trivially destructible, so it can be read at any point of the thread's exit.
  struct State {
    Slot slots[kSlots];
    size_t small_count;
    size_t large_count;
    uint64_t takes;  // requests so far on this thread: the large tier's clock
    bool closed;
  };

  static void Free(HeapBlock& block) {
#ifdef BH_BLOCK_CACHE_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block.data, block.bytes);
#endif
    free(block.data);
    block = {};
  }
  static size_t FreeSlot(State& s) {
    size_t i = 0;
    while (s.slots[i].block.data != nullptr) ++i;  // the counts say one is free
    return i;
  }
  static size_t OldestSmall(State& s) {
    size_t oldest = kSlots;
    for (size_t i = 0; i < kSlots; ++i) {
      const Slot& slot = s.slots[i];
      if (slot.block.data != nullptr && !IsLarge(slot.block.bytes) &&
          (oldest == kSlots || slot.stamp < s.slots[oldest].stamp)) {
        oldest = i;
      }
    }
    return oldest;
  }
  static size_t SmallestLarge(State& s) {
    size_t best = kSlots;
    for (size_t i = 0; i < kSlots; ++i) {
      const HeapBlock& b = s.slots[i].block;
      if (b.data != nullptr && IsLarge(b.bytes) &&
          (best == kSlots || b.bytes < s.slots[best].block.bytes)) {
        best = i;
      }
    }
    return best;
  }
  static void DropIdleLarge(State& s) {
    for (Slot& slot : s.slots) {
      if (slot.block.data != nullptr && IsLarge(slot.block.bytes) &&
          s.takes - slot.stamp > Large::kLargeIdleTakes) {
        Free(slot.block);
        --s.large_count;
      }
    }
  }

  struct Reaper {
    ~Reaper() {
      State& s = state_;
      s.closed = true;
      for (Slot& slot : s.slots) {
        if (slot.block.data != nullptr) Free(slot.block);
      }
      s.small_count = 0;
      s.large_count = 0;
    }
  };
  static inline thread_local State state_{};
  static inline thread_local Reaper reaper_;
};

}  // namespace binder_host
