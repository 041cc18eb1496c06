/*
 * Draws a picture pixel by pixel: the gradient comes first, each shape that covers the pixel
 * replaces the colour so far, and noise goes on last. The same arguments give the same picture.
 */
#include "imaging/sample_image.h"

#include <algorithm>

namespace imaging {
namespace {

// xorshift32: small, deterministic on every platform, good enough for visual noise.
uint32_t Next(uint32_t* state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  return x;
}

bool InDisc(int32_t x, int32_t y, int32_t cx, int32_t cy, int32_t r) {
  int64_t dx = x - cx;
  int64_t dy = y - cy;
  return dx * dx + dy * dy <= int64_t{r} * r;
}

}  // namespace

Image SampleImage(int32_t width, int32_t height, int noise, uint32_t seed) {
  Image image(width, height, PixelFormat::kRgb888);
  // Xorshift never leaves a zero state, so seed 0 is replaced and gives the same noise as seed 1.
  uint32_t state = seed == 0 ? 1 : seed;
  const int32_t unit = std::max(1, std::min(width, height) / 8);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      int r = x * 255 / std::max(1, width - 1);
      int g = y * 255 / std::max(1, height - 1);
      int b = 160;
      if (x < width / 2 && y < height / 2 && ((x / unit + y / unit) % 2 == 0)) {
        r = g = b = 240;  // checkerboard, top left
      }
      if (InDisc(x, y, width * 3 / 4, height / 3, unit * 3 / 2)) {
        r = 230, g = 40, b = 40;
      }
      if (InDisc(x, y, width / 3, height * 3 / 4, unit)) {
        r = 30, g = 200, b = 60;
      }
      if (y > height * 5 / 8 && x > width / 2 && (x / std::max(1, unit / 4)) % 2 == 0) {
        r = g = b = 20;  // thin stripes, bottom right
      }
      uint8_t* p = image.at(x, y);
      int values[3] = {r, g, b};
      for (int c = 0; c < 3; ++c) {
        int v = values[c];
        // With noise 10 the remainder is 0..20, so the shift is -10..10. Each channel draws its
        // own number, so changing the loop order changes the picture.
        if (noise > 0) v += static_cast<int>(Next(&state) % (2 * noise + 1)) - noise;
        p[c] = static_cast<uint8_t>(std::clamp(v, 0, 255));
      }
    }
  }
  return image;
}

}  // namespace imaging
