// What the algorithms share outside their pixel loops: how many bands a frame runs in, and
// what working memory that costs.
#include "imaging/algorithms.h"

#include <algorithm>

#include "imaging/pixel_loops.h"
#include "imaging/worker_pool.h"

namespace imaging {

int PlannedBands(const RunPlan& plan, int32_t height) {
  if (plan.pool == nullptr) return height > 0 ? 1 : 0;
  return BandCount(height, plan.pool->workers(), plan.min_band_rows);
}

uint64_t ScratchBytes(Algorithm algorithm, int32_t width, PixelFormat in, PixelFormat out,
                      int bands) {
  const uint64_t n = RowElements(width, in);
  uint64_t per_band = 0;
  switch (algorithm) {
    case Algorithm::kGrayscale:
      break;
    case Algorithm::kBlur:
      per_band = 4 * (4 * n + 4) + (in == out ? 0 : n);
      break;
    case Algorithm::kAverage:
      per_band = 2 * n + n + (in == out ? 0 : n);
      break;
  }
  return per_band * static_cast<uint64_t>(std::max(0, bands));
}

}  // namespace imaging
