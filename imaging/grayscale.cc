// Grayscale: each pixel's luma, one row at a time.
#include <string.h>

#include "imaging/algorithms.h"
#include "imaging/pixel_loops.h"

namespace imaging {
namespace {

// One row, luma computed in 16-bit-safe integers: 77*255 + 150*255 + 29*255 + 128 < 2^16.
template <int kIn, int kOut>
void LumaRow(const uint8_t* src, uint8_t* dst, size_t width) {
  for (size_t x = 0; x < width; ++x) {
    const uint8_t* p = src + x * kIn;
    uint8_t* q = dst + x * kOut;
    // The weights add up to 256, so grey keeps its value: for white, (255 * 256 + 128) >> 8 = 255.
    // Pure red gives (19635 + 128) >> 8 = 77. The luma is complete before q is written, so q may
    // be the same pixel as p.
    uint32_t l = kIn == 1 ? p[0] : (77u * p[0] + 150u * p[1] + 29u * p[2] + 128u) >> 8;
    q[0] = static_cast<uint8_t>(l);
    if (kOut >= 3) {
      q[1] = static_cast<uint8_t>(l);
      q[2] = static_cast<uint8_t>(l);
    }
    // A source without alpha becomes opaque.
    if (kOut == 4) q[3] = kIn == 4 ? p[3] : 255;
  }
}

// RGBA to RGBA on whole 32-bit pixels: one lane per pixel, no shuffles.
template <>
OFFLINEALGO_CLONES void LumaRow<4, 4>(const uint8_t* src, uint8_t* dst, size_t width) {
  for (size_t x = 0; x < width; ++x) {
    uint32_t p;
    // memcpy, because a row of bytes need not be aligned for uint32_t.
    memcpy(&p, src + 4 * x, 4);
    uint32_t l =
        (77u * (p & 0xff) + 150u * ((p >> 8) & 0xff) + 29u * ((p >> 16) & 0xff) + 128u) >> 8;
    // The product repeats the luma in the three low bytes, 0x4d becoming 0x4d4d4d, with no carry
    // since l is at most 255. Alpha stays in the top byte; this relies on little-endian order.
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

// Two switches turn the run-time formats into template arguments, input first, then output.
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

}  // namespace

void GrayscaleInto(const ConstImageView& in, const ImageView& out, const RunPlan& plan) {
  // Chosen once per call, so the pixel loops never test the format.
  const RowFn row = LumaRowFor(in.format, out.format);
  RunBands(plan, in.height, [&](int32_t y0, int32_t y1) {
    for (int32_t y = y0; y < y1; ++y) row(in.row(y), out.row(y), static_cast<size_t>(in.width));
  });
}

Image Grayscale(const Image& image) {
  Image out(image.width, image.height, image.format);
  GrayscaleInto(ViewOf(image), ViewOf(&out), RunPlan{});
  return out;
}

}  // namespace imaging
