// The box blur: a running sum of columns down the band, a prefix sum along each row.
#include <algorithm>
#include <vector>

#include "imaging/algorithms.h"
#include "imaging/pixel_loops.h"
#include "imaging/rounding.h"

namespace imaging {
namespace {

// colsum += add - sub, element by element (either may be null). Unsigned wrap-around is fine:
// the true sums are never negative.
void UpdateColumns(uint32_t* colsum, const uint8_t* add, const uint8_t* sub, size_t n) {
  if (add != nullptr && sub != nullptr) {
    for (size_t i = 0; i < n; ++i) colsum[i] += static_cast<uint32_t>(add[i]) - sub[i];
  } else if (add != nullptr) {
    for (size_t i = 0; i < n; ++i) colsum[i] += add[i];
  } else if (sub != nullptr) {
    for (size_t i = 0; i < n; ++i) colsum[i] -= sub[i];
  }
}

// The prefix sums along a row of column sums: prefix[(x + 1) * C + ch] is the sum of
// colsum over pixels 0..x. One accumulator per channel, so for RGBA the four run side by side
// in one vector register.
template <int C>
void PrefixRow(const uint32_t* colsum, uint32_t* prefix, size_t width) {
  uint32_t acc[C] = {};
  for (int ch = 0; ch < C; ++ch) prefix[ch] = 0;
  for (size_t x = 0; x < width; ++x) {
    for (int ch = 0; ch < C; ++ch) {
      acc[ch] += colsum[x * C + ch];
      prefix[(x + 1) * C + ch] = acc[ch];
    }
  }
}

// Rows [y0, y1) of a blur, with a running sum of columns over the rows in the window (added
// and dropped one row at a time) and, per row, a prefix sum along it that gives every window
// sum by one subtraction. Working set: a few rows of 32-bit sums, which stay in cache. C is
// the channel count, so every loop has a fixed stride the compiler vectorizes.
template <int C>
OFFLINEALGO_CLONES void BlurBand(const ConstImageView& in, int radius, const ImageView& out,
                                 int32_t y0, int32_t y1) {
  const int32_t w = in.width;
  const int32_t h = in.height;
  const int32_t r = radius;
  const size_t n = static_cast<size_t>(w) * C;
  std::vector<uint32_t> colsum(n);
  std::vector<uint32_t> prefix(n + C);
  // Per pixel only near the left and right edges, where the window is clipped.
  std::vector<uint32_t> half(n);
  std::vector<float> inv(n);
  std::vector<uint8_t> converted(in.format == out.format ? 0 : n);

  for (int32_t y = std::max(0, y0 - r); y <= std::min(h - 1, y0 + r); ++y) {
    UpdateColumns(colsum.data(), in.row(y), nullptr, n);
  }
  // Interior pixels see the whole window across; the rest are clipped at the left or right.
  const int32_t inner_begin = std::min(w, r);
  const int32_t inner_end = std::max(inner_begin, w - r);
  int32_t counted_rows = -1;
  uint32_t inner_half = 0;
  float inner_inv = 0;
  for (int32_t y = y0; y < y1; ++y) {
    const int32_t rows = std::min(h - 1, y + r) - std::max(0, y - r) + 1;
    if (rows != counted_rows) {
      for (int32_t x = 0; x < w; ++x) {
        if (x == inner_begin && inner_end > inner_begin) x = inner_end;
        if (x >= w) break;
        uint32_t count = static_cast<uint32_t>(rows) *
                         static_cast<uint32_t>(std::min(w - 1, x + r) - std::max(0, x - r) + 1);
        for (int ch = 0; ch < C; ++ch) {
          half[static_cast<size_t>(x) * C + ch] = count / 2;
          inv[static_cast<size_t>(x) * C + ch] = 1.0f / static_cast<float>(count);
        }
      }
      const uint32_t inner_count = static_cast<uint32_t>(rows) * static_cast<uint32_t>(2 * r + 1);
      inner_half = inner_count / 2;
      inner_inv = 1.0f / static_cast<float>(inner_count);
      counted_rows = rows;
    }
    PrefixRow<C>(colsum.data(), prefix.data(), static_cast<size_t>(w));

    uint8_t* dst = converted.empty() ? out.row(y) : converted.data();
    const uint32_t* p = prefix.data();
    auto clipped = [&](int32_t x) {
      const size_t lo = static_cast<size_t>(std::max(0, x - r)) * C;
      const size_t hi = static_cast<size_t>(std::min(w - 1, x + r) + 1) * C;
      for (int ch = 0; ch < C; ++ch) {
        size_t i = static_cast<size_t>(x) * C + ch;
        dst[i] = WindowMean(p[hi + ch] - p[lo + ch], half[i], inv[i]);
      }
    };
    for (int32_t x = 0; x < inner_begin; ++x) clipped(x);
    {
      const size_t ahead = static_cast<size_t>(r + 1) * C;
      const size_t behind = static_cast<size_t>(r) * C;
      const size_t end = static_cast<size_t>(inner_end) * C;
      for (size_t i = static_cast<size_t>(inner_begin) * C; i < end; ++i) {
        dst[i] = WindowMean(p[i + ahead] - p[i - behind], inner_half, inner_inv);
      }
    }
    for (int32_t x = inner_end; x < w; ++x) clipped(x);
    if (!converted.empty()) {
      ConvertRow(converted.data(), in.format, out.row(y), out.format, static_cast<size_t>(w));
    }
    if (y + 1 < y1) {
      UpdateColumns(colsum.data(), y + r + 1 < h ? in.row(y + r + 1) : nullptr,
                    y - r >= 0 ? in.row(y - r) : nullptr, n);
    }
  }
}

void BlurBandAnyFormat(const ConstImageView& in, int radius, const ImageView& out, int32_t y0,
                       int32_t y1) {
  switch (BytesPerPixel(in.format)) {
    case 1:
      return BlurBand<1>(in, radius, out, y0, y1);
    case 3:
      return BlurBand<3>(in, radius, out, y0, y1);
    default:
      return BlurBand<4>(in, radius, out, y0, y1);
  }
}

}  // namespace

void BoxBlurInto(const ConstImageView& in, int radius, const ImageView& out, const RunPlan& plan) {
  if (radius <= 0) {
    RunBands(plan, in.height, [&](int32_t y0, int32_t y1) {
      for (int32_t y = y0; y < y1; ++y) {
        ConvertRow(in.row(y), in.format, out.row(y), out.format, static_cast<size_t>(in.width));
      }
    });
    return;
  }
  RunBands(plan, in.height,
           [&](int32_t y0, int32_t y1) { BlurBandAnyFormat(in, radius, out, y0, y1); });
}

Image BoxBlur(const Image& image, int radius) {
  Image out(image.width, image.height, image.format);
  BoxBlurInto(ViewOf(image), radius, ViewOf(&out), RunPlan{});
  return out;
}

}  // namespace imaging
