#include "badinput/resource_watch.h"

#include <stdlib.h>

#include <atomic>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BADINPUT_SANITIZED 1
#endif
#endif
#if !defined(BADINPUT_SANITIZED) && (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
#define BADINPUT_SANITIZED 1
#endif
#if BADINPUT_SANITIZED
#include <sanitizer/allocator_interface.h>
#endif

namespace offlinealgo_badinput {
namespace {

// Relaxed is enough: the watching thread arms and reads them around calls it makes itself;
// another thread's allocation only needs to land in the maximum eventually.
std::atomic<bool> g_watching{false};
std::atomic<size_t> g_largest{0};

void Note(size_t size) {
  if (!g_watching.load(std::memory_order_relaxed)) return;
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

[[maybe_unused]] void* Allocate(size_t size) {
  Note(size);
  return malloc(size == 0 ? 1 : size);
}

}  // namespace

AllocationWatch::AllocationWatch() {
  g_largest.store(0, std::memory_order_relaxed);
  g_watching.store(true, std::memory_order_relaxed);
}

AllocationWatch::~AllocationWatch() { g_watching.store(false, std::memory_order_relaxed); }

size_t AllocationWatch::largest() const { return g_largest.load(std::memory_order_relaxed); }

}  // namespace offlinealgo_badinput

#if BADINPUT_SANITIZED
// The sanitizer runtimes own operator new and malloc; their hook sees both.
namespace {
void MallocHook(const volatile void*, size_t size) { offlinealgo_badinput::Note(size); }
void FreeHook(const volatile void*) {}  // the runtime refuses a null one
const int g_hooked = __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook);
}  // namespace
#else
// The replaceable allocation functions, for the whole test binary and the libraries it loads.
// The aligned forms keep their defaults: nothing under test asks for over-aligned memory.
void* operator new(size_t size) {
  void* p = offlinealgo_badinput::Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return offlinealgo_badinput::Allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return offlinealgo_badinput::Allocate(size);
}
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
#endif
