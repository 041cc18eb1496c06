#include "service/algorithms.h"

#include <algorithm>
#include <cstdint>

namespace offlinealgo_ref {

Image Grayscale(const Image& image) {
  Image out = image;
  const int channels = image.channels();
  if (channels == 1) return out;
  for (size_t i = 0; i < out.pixels.size(); i += channels) {
    uint8_t* p = &out.pixels[i];
    p[0] = p[1] = p[2] = Luma(p[0], p[1], p[2]);
  }
  return out;
}

Image BoxBlur(const Image& image, int radius) {
  if (radius <= 0) return image;
  const int32_t w = image.width;
  const int32_t h = image.height;
  const int c = image.channels();
  // Pass 1: for every pixel, the sum of its row window and how many pixels it covers. Sums
  // stay exact (at most 255 * 65 * 65), so the final division rounds once, as the 2D mean
  // over the clipped square would.
  std::vector<uint32_t> row_sums(static_cast<size_t>(w) * h * c);
  std::vector<uint32_t> row_counts(static_cast<size_t>(w));
  for (int32_t x = 0; x < w; ++x) {
    row_counts[x] =
        static_cast<uint32_t>(std::min(w - 1, x + radius) - std::max(0, x - radius) + 1);
  }
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = image.at(0, y);
    uint32_t* out_row = &row_sums[static_cast<size_t>(y) * w * c];
    for (int ch = 0; ch < c; ++ch) {
      uint32_t sum = 0;
      for (int32_t x = 0; x <= std::min(w - 1, radius); ++x) sum += row[x * c + ch];
      for (int32_t x = 0; x < w; ++x) {
        out_row[x * c + ch] = sum;
        int32_t enter = x + radius + 1;
        int32_t leave = x - radius;
        if (enter < w) sum += row[enter * c + ch];
        if (leave >= 0) sum -= row[leave * c + ch];
      }
    }
  }
  // Pass 2: slide down each column over the row sums.
  Image out(w, h, image.format);
  const size_t line = static_cast<size_t>(w) * c;
  for (size_t i = 0; i < line; ++i) {
    const uint32_t cols = row_counts[i / c];
    uint32_t sum = 0;
    for (int32_t y = 0; y <= std::min(h - 1, radius); ++y) sum += row_sums[y * line + i];
    for (int32_t y = 0; y < h; ++y) {
      uint32_t rows =
          static_cast<uint32_t>(std::min(h - 1, y + radius) - std::max(0, y - radius) + 1);
      uint32_t count = rows * cols;
      out.pixels[y * line + i] = static_cast<uint8_t>((sum + count / 2) / count);
      int32_t enter = y + radius + 1;
      int32_t leave = y - radius;
      if (enter < h) sum += row_sums[enter * line + i];
      if (leave >= 0) sum -= row_sums[leave * line + i];
    }
  }
  return out;
}

Image AverageFrames(const std::vector<Image>& frames) {
  if (frames.empty()) return Image();
  const Image& first = frames.front();
  Image out(first.width, first.height, first.format);
  const uint32_t n = static_cast<uint32_t>(frames.size());
  std::vector<uint32_t> sums(first.pixels.size());
  for (const Image& frame : frames) {
    for (size_t i = 0; i < sums.size(); ++i) sums[i] += frame.pixels[i];
  }
  for (size_t i = 0; i < sums.size(); ++i) {
    out.pixels[i] = static_cast<uint8_t>((sums[i] + n / 2) / n);
  }
  return out;
}

}  // namespace offlinealgo_ref
