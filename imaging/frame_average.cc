// The average of frames, per channel, one row of sums at a time.
#include <algorithm>
#include <vector>

#include "imaging/algorithms.h"
#include "imaging/pixel_loops.h"
#include "imaging/rounding.h"

namespace imaging {
namespace {

// Rows [y0, y1) of the mean: each row is summed over the frames, then divided. The buffers belong
// to the call, and only these rows of out are written, so bands share nothing they change. Every
// frame is read at the first one's width.
OFFLINEALGO_CLONES void AverageBand(const std::vector<ConstImageView>& frames, const ImageView& out,
                                    int32_t y0, int32_t y1) {
  const PixelFormat format = frames.front().format;
  const int32_t w = frames.front().width;
  const size_t n = RowElements(w, format);
  bool mixed = false;
  for (const ConstImageView& f : frames) mixed = mixed || f.format != format;
  std::vector<uint16_t> sums(n);  // 16 * 255 fits
  // Both row buffers stay empty when no conversion needs them; further down, an empty mean stands
  // for writing straight into out.
  std::vector<uint8_t> converted(mixed ? n : 0);
  std::vector<uint8_t> mean(out.format == format ? 0 : n);
  const FrameMean divide(static_cast<uint32_t>(frames.size()));
  for (int32_t y = y0; y < y1; ++y) {
    std::fill(sums.begin(), sums.end(), 0);
    for (const ConstImageView& f : frames) {
      const uint8_t* src = f.row(y);
      if (f.format != format) {
        ConvertRow(src, f.format, converted.data(), format, static_cast<size_t>(w));
        src = converted.data();
      }
      uint16_t* s = sums.data();
      // The addition runs in int, and the cast back loses nothing up to 257 frames (257 * 255 =
      // 65535).
      for (size_t i = 0; i < n; ++i) s[i] = static_cast<uint16_t>(s[i] + src[i]);
    }
    uint8_t* dst = mean.empty() ? out.row(y) : mean.data();
    // Two frames with 10 and 11 sum to 21, and the mean 10.5 becomes 11.
    for (size_t i = 0; i < n; ++i) dst[i] = divide(sums[i]);
    if (!mean.empty()) {
      ConvertRow(mean.data(), format, out.row(y), out.format, static_cast<size_t>(w));
    }
  }
}

}  // namespace

void AverageInto(const std::vector<ConstImageView>& frames, const ImageView& out,
                 const RunPlan& plan) {
  // front() below needs at least one frame; with none, out is left untouched.
  if (frames.empty()) return;
  RunBands(plan, frames.front().height,
           [&](int32_t y0, int32_t y1) { AverageBand(frames, out, y0, y1); });
}

Image AverageFrames(const std::vector<Image>& frames) {
  if (frames.empty()) return Image();
  std::vector<ConstImageView> views;
  views.reserve(frames.size());
  for (const Image& f : frames) views.push_back(ViewOf(f));
  Image out(frames.front().width, frames.front().height, frames.front().format);
  AverageInto(views, ViewOf(&out), RunPlan{});
  return out;
}

}  // namespace imaging
