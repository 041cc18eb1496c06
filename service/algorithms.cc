#include "service/algorithms.h"

#include <string.h>

#include <algorithm>

#include "service/rounding.h"
#include "service/worker_pool.h"

// The inner loops are plain loops over contiguous rows that the compiler vectorizes (this file
// is built with -O3): no intrinsics, so every target gets the same exact integer results.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "RGBA words are read little-endian");

// On x86-64 with gcc, the hottest loops get an AVX2 copy picked at load time where the CPU
// has it (32-bit multiplies on 8 lanes); the baseline copy serves everywhere else.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define OFFLINEALGO_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define OFFLINEALGO_CLONES
#endif

namespace offlinealgo_ref {
namespace {

size_t RowElements(int32_t width, PixelFormat format) {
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

// ---- grayscale ----

// One row, luma computed in 16-bit-safe integers: 77*255 + 150*255 + 29*255 + 128 < 2^16.
template <int kIn, int kOut>
void LumaRow(const uint8_t* src, uint8_t* dst, size_t width) {
  for (size_t x = 0; x < width; ++x) {
    const uint8_t* p = src + x * kIn;
    uint8_t* q = dst + x * kOut;
    uint32_t l = kIn == 1 ? p[0] : (77u * p[0] + 150u * p[1] + 29u * p[2] + 128u) >> 8;
    q[0] = static_cast<uint8_t>(l);
    if (kOut >= 3) {
      q[1] = static_cast<uint8_t>(l);
      q[2] = static_cast<uint8_t>(l);
    }
    if (kOut == 4) q[3] = kIn == 4 ? p[3] : 255;
  }
}

// RGBA to RGBA on whole 32-bit pixels: one lane per pixel, no shuffles.
template <>
OFFLINEALGO_CLONES void LumaRow<4, 4>(const uint8_t* src, uint8_t* dst, size_t width) {
  for (size_t x = 0; x < width; ++x) {
    uint32_t p;
    memcpy(&p, src + 4 * x, 4);
    uint32_t l =
        (77u * (p & 0xff) + 150u * ((p >> 8) & 0xff) + 29u * ((p >> 16) & 0xff) + 128u) >> 8;
    uint32_t q = l * 0x010101u | (p & 0xff000000u);
    memcpy(dst + 4 * x, &q, 4);
  }
}

using RowFn = void (*)(const uint8_t*, uint8_t*, size_t);

template <int kIn>
RowFn LumaRowFor(PixelFormat out) {
  switch (BytesPerPixel(out)) {
    case 1:
      return LumaRow<kIn, 1>;
    case 3:
      return LumaRow<kIn, 3>;
    default:
      return LumaRow<kIn, 4>;
  }
}

RowFn LumaRowFor(PixelFormat in, PixelFormat out) {
  switch (BytesPerPixel(in)) {
    case 1:
      return LumaRowFor<1>(out);
    case 3:
      return LumaRowFor<3>(out);
    default:
      return LumaRowFor<4>(out);
  }
}

// ---- blur ----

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

// ---- average ----

OFFLINEALGO_CLONES void AverageBand(const std::vector<ConstImageView>& frames, const ImageView& out,
                                    int32_t y0, int32_t y1) {
  const PixelFormat format = frames.front().format;
  const int32_t w = frames.front().width;
  const size_t n = RowElements(w, format);
  bool mixed = false;
  for (const ConstImageView& f : frames) mixed = mixed || f.format != format;
  std::vector<uint16_t> sums(n);  // 16 * 255 fits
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
      for (size_t i = 0; i < n; ++i) s[i] = static_cast<uint16_t>(s[i] + src[i]);
    }
    uint8_t* dst = mean.empty() ? out.row(y) : mean.data();
    for (size_t i = 0; i < n; ++i) dst[i] = divide(sums[i]);
    if (!mean.empty()) {
      ConvertRow(mean.data(), format, out.row(y), out.format, static_cast<size_t>(w));
    }
  }
}

}  // namespace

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

void GrayscaleInto(const ConstImageView& in, const ImageView& out, const RunPlan& plan) {
  const RowFn row = LumaRowFor(in.format, out.format);
  RunBands(plan, in.height, [&](int32_t y0, int32_t y1) {
    for (int32_t y = y0; y < y1; ++y) row(in.row(y), out.row(y), static_cast<size_t>(in.width));
  });
}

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

void AverageInto(const std::vector<ConstImageView>& frames, const ImageView& out,
                 const RunPlan& plan) {
  if (frames.empty()) return;
  RunBands(plan, frames.front().height,
           [&](int32_t y0, int32_t y1) { AverageBand(frames, out, y0, y1); });
}

Image Grayscale(const Image& image) {
  Image out(image.width, image.height, image.format);
  GrayscaleInto(ViewOf(image), ViewOf(&out), RunPlan{});
  return out;
}

Image BoxBlur(const Image& image, int radius) {
  Image out(image.width, image.height, image.format);
  BoxBlurInto(ViewOf(image), radius, ViewOf(&out), RunPlan{});
  return out;
}

Image AverageFrames(const std::vector<Image>& frames) {
  if (frames.empty()) return Image();
  std::vector<ConstImageView> views;
  for (const Image& f : frames) views.push_back(ViewOf(f));
  Image out(frames.front().width, frames.front().height, frames.front().format);
  AverageInto(views, ViewOf(&out), RunPlan{});
  return out;
}

}  // namespace offlinealgo_ref
