// What the algorithm files share: how a frame's rows are cut into bands and run on the pool,
// and the build's vectorized copies of the hottest loops. Internal to the algorithms.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/algorithms.h"
#include "imaging/image.h"
#include "imaging/worker_pool.h"

// The inner loops are plain loops over contiguous rows that the compiler vectorizes (these
// files are built with -O3): no intrinsics, so every target gets the same exact integer
// results.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "RGBA words are read little-endian");

// On x86-64 with gcc, the hottest loops get an AVX2 copy picked at load time where the CPU
// has it (32-bit multiplies on 8 lanes); the baseline copy serves everywhere else.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define OFFLINEALGO_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define OFFLINEALGO_CLONES
#endif

namespace imaging {

inline size_t RowElements(int32_t width, PixelFormat format) {
  return static_cast<size_t>(width) * static_cast<size_t>(BytesPerPixel(format));
}

// Runs body(begin, end) over bands of rows of a frame of `height` rows.
template <typename Body>
void RunBands(const RunPlan& plan, int32_t height, const Body& body) {
  const int bands = PlannedBands(plan, height);
  if (bands <= 1 || plan.pool == nullptr) {
    body(0, height);
    return;
  }
  plan.pool->Run(bands, [&](int index) {
    int32_t begin = 0;
    int32_t end = 0;
    BandRows(height, bands, index, &begin, &end);
    body(begin, end);
  });
}

}  // namespace imaging
