#include "alloc_count.h"

#include <stddef.h>
#include <stdlib.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BENCH_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define BENCH_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef BENCH_COUNT_ALLOCATIONS
#define BENCH_COUNT_ALLOCATIONS 1
#endif

#if BENCH_COUNT_ALLOCATIONS

namespace {
// Relaxed: a count read after the benchmark's own barrier, never used to order memory.
std::atomic<int64_t> g_allocations{0};
std::atomic<int64_t> g_bytes{0};

void Count(size_t bytes) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
}
}  // namespace

// glibc's own entry points, which the definitions below forward to. Defining malloc in the
// executable interposes it for every library of the process; memalign and friends stay
// glibc's, and their blocks free through __libc_free like any other.
extern "C" {
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t count, size_t size) noexcept;
void* __libc_realloc(void* p, size_t size) noexcept;
void __libc_free(void* p) noexcept;

void* malloc(size_t size) noexcept {
  Count(size);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
  Count(count * size);
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) noexcept {
  Count(size);
  return __libc_realloc(p, size);
}
void free(void* p) noexcept { __libc_free(p); }
}  // extern "C"

int64_t bench::AllocationCount() { return g_allocations.load(std::memory_order_relaxed); }
int64_t bench::AllocatedBytes() { return g_bytes.load(std::memory_order_relaxed); }

#else

int64_t bench::AllocationCount() { return -1; }
int64_t bench::AllocatedBytes() { return -1; }

#endif
