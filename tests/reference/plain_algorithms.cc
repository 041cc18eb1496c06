/*
 * Computes grayscale, box blur and frame averaging one sample at a time, keeping no state between
 * calls. Each function returns a new image and leaves its input unchanged, and both means round to
 * the nearest integer with halves going up.
 */
#include "reference/plain_algorithms.h"

#include <algorithm>
#include <cstdint>

namespace reference_test {

using imaging::ConvertImage;
using imaging::Image;
using imaging::Luma;

Image PlainGrayscale(const Image& image) {
  Image out = image;
  const int c = image.channels();
  if (c == 1) return out;
  for (size_t i = 0; i < out.pixels.size(); i += static_cast<size_t>(c)) {
    uint8_t* p = &out.pixels[i];
    p[0] = p[1] = p[2] = Luma(p[0], p[1], p[2]);
  }
  return out;
}

Image PlainBoxBlur(const Image& image, int radius) {
  Image out(image.width, image.height, image.format);
  const int c = image.channels();
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = 0; x < image.width; ++x) {
      for (int ch = 0; ch < c; ++ch) {
        uint32_t sum = 0;
        uint32_t count = 0;
        for (int32_t yy = std::max(0, y - radius); yy <= std::min(image.height - 1, y + radius);
             ++yy) {
          for (int32_t xx = std::max(0, x - radius); xx <= std::min(image.width - 1, x + radius);
               ++xx) {
            sum += image.at(xx, yy)[ch];
            ++count;
          }
        }
        // Adding count / 2 first makes the division round: in a corner with radius 1 the window
        // holds 4 samples, so a sum of 10 gives (10 + 2) / 4 = 3, not 2.
        out.at(x, y)[ch] = static_cast<uint8_t>((sum + count / 2) / count);
      }
    }
  }
  return out;
}

Image PlainAverage(const std::vector<Image>& frames) {
  // The first frame sets the size and format of the result, so frames must not be empty.
  Image out(frames[0].width, frames[0].height, frames[0].format);
  std::vector<uint32_t> sums(out.pixels.size());
  for (const Image& frame : frames) {
    Image same = ConvertImage(frame, out.format);
    for (size_t i = 0; i < sums.size(); ++i) sums[i] += same.pixels[i];
  }
  const uint32_t n = static_cast<uint32_t>(frames.size());
  for (size_t i = 0; i < sums.size(); ++i) {
    out.pixels[i] = static_cast<uint8_t>((sums[i] + n / 2) / n);
  }
  return out;
}

}  // namespace reference_test
