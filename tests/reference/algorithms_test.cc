// The reference service's algorithms and format conversions, pixel by pixel on small images.
#include "service/algorithms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/image.h"

namespace reference_test {
namespace {

using offlinealgo_ref::AverageFrames;
using offlinealgo_ref::BoxBlur;
using offlinealgo_ref::ConvertImage;
using offlinealgo_ref::Grayscale;
using offlinealgo_ref::Image;
using offlinealgo_ref::PixelFormat;

Image Make(int32_t w, int32_t h, PixelFormat format, std::vector<uint8_t> pixels) {
  Image image(w, h, format);
  EXPECT_EQ(image.pixels.size(), pixels.size());
  image.pixels = std::move(pixels);
  return image;
}

TEST(Grayscale, ColourChannelsBecomeLumaAndAlphaStays) {
  struct Case {
    std::vector<uint8_t> rgba;
    uint8_t luma;
  } cases[] = {
      {{255, 0, 0, 10}, 77},      {{0, 255, 0, 20}, 149}, {{0, 0, 255, 30}, 29},
      {{255, 255, 255, 40}, 255}, {{0, 0, 0, 50}, 0},     {{100, 150, 200, 60}, 141},
  };
  for (const Case& c : cases) {
    Image out = Grayscale(Make(1, 1, PixelFormat::kRgba8888, c.rgba));
    EXPECT_EQ(out.pixels, (std::vector<uint8_t>{c.luma, c.luma, c.luma, c.rgba[3]}))
        << int{c.rgba[0]} << "," << int{c.rgba[1]} << "," << int{c.rgba[2]};
  }
  Image gray = Make(2, 1, PixelFormat::kY8, {7, 250});
  EXPECT_EQ(Grayscale(gray), gray);
}

TEST(BoxBlur, EdgePixelsAverageOnlyThePixelsThatExist) {
  // One bright pixel in the middle of a 3x3 grey image, radius 1: a corner sees 4 pixels, an
  // edge 6, the centre 9; each rounds half up.
  Image dot = Make(3, 3, PixelFormat::kY8, {0, 0, 0, 0, 255, 0, 0, 0, 0});
  EXPECT_EQ(BoxBlur(dot, 1).pixels, (std::vector<uint8_t>{64, 43, 64, 43, 28, 43, 64, 43, 64}));
  // A radius that covers the whole image gives every pixel the global mean.
  Image ramp = Make(4, 1, PixelFormat::kY8, {0, 10, 20, 31});
  EXPECT_EQ(BoxBlur(ramp, 5).pixels, (std::vector<uint8_t>{15, 15, 15, 15}));
  // Radius 2 on a row: windows [0..2], [0..3], [0..3]+..., clipped at both ends.
  Image row = Make(5, 1, PixelFormat::kY8, {0, 0, 0, 0, 100});
  EXPECT_EQ(BoxBlur(row, 2).pixels, (std::vector<uint8_t>{0, 0, 20, 25, 33}));
}

TEST(BoxBlur, ChannelsAreBlurredApartAndRadiusZeroIsIdentity) {
  Image image = Make(2, 1, PixelFormat::kRgba8888, {255, 0, 10, 255, 0, 255, 30, 0});
  EXPECT_EQ(BoxBlur(image, 1).pixels, (std::vector<uint8_t>{128, 128, 20, 128, 128, 128, 20, 128}));
  EXPECT_EQ(BoxBlur(image, 0), image);
  Image rgb = Make(1, 2, PixelFormat::kRgb888, {10, 20, 30, 20, 40, 61});
  EXPECT_EQ(BoxBlur(rgb, 1).pixels, (std::vector<uint8_t>{15, 30, 46, 15, 30, 46}));
}

TEST(BoxBlur, MatchesTheDirectMeanOnALargerImage) {
  Image image(9, 7, PixelFormat::kRgb888);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = static_cast<uint8_t>((i * 37 + i / 5 * 11) % 256);
  }
  const int radius = 2;
  Image out = BoxBlur(image, radius);
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = 0; x < image.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        uint32_t sum = 0;
        uint32_t count = 0;
        for (int32_t yy = y - radius; yy <= y + radius; ++yy) {
          for (int32_t xx = x - radius; xx <= x + radius; ++xx) {
            if (xx < 0 || yy < 0 || xx >= image.width || yy >= image.height) continue;
            sum += image.at(xx, yy)[c];
            ++count;
          }
        }
        ASSERT_EQ(out.at(x, y)[c], (sum + count / 2) / count) << x << "," << y << "," << c;
      }
    }
  }
}

TEST(AverageFrames, PerChannelMeanRoundedHalfUp) {
  std::vector<Image> frames = {
      Make(2, 1, PixelFormat::kRgb888, {0, 255, 10, 1, 2, 3}),
      Make(2, 1, PixelFormat::kRgb888, {1, 255, 20, 2, 2, 3}),
      Make(2, 1, PixelFormat::kRgb888, {1, 254, 31, 4, 2, 4}),
  };
  EXPECT_EQ(AverageFrames(frames).pixels, (std::vector<uint8_t>{1, 255, 20, 2, 2, 3}));
  std::vector<Image> two = {Make(1, 1, PixelFormat::kY8, {0}), Make(1, 1, PixelFormat::kY8, {1})};
  EXPECT_EQ(AverageFrames(two).pixels, (std::vector<uint8_t>{1}));
  EXPECT_TRUE(AverageFrames({}).pixels.empty());
}

TEST(ConvertImage, BetweenEveryPairOfFormats) {
  Image rgba = Make(2, 1, PixelFormat::kRgba8888, {255, 0, 0, 7, 10, 20, 30, 8});
  EXPECT_EQ(ConvertImage(rgba, PixelFormat::kRgb888).pixels,
            (std::vector<uint8_t>{255, 0, 0, 10, 20, 30}));
  EXPECT_EQ(ConvertImage(rgba, PixelFormat::kY8).pixels, (std::vector<uint8_t>{77, 18}));
  Image rgb = Make(1, 1, PixelFormat::kRgb888, {1, 2, 3});
  EXPECT_EQ(ConvertImage(rgb, PixelFormat::kRgba8888).pixels, (std::vector<uint8_t>{1, 2, 3, 255}));
  Image gray = Make(1, 1, PixelFormat::kY8, {9});
  EXPECT_EQ(ConvertImage(gray, PixelFormat::kRgb888).pixels, (std::vector<uint8_t>{9, 9, 9}));
  EXPECT_EQ(ConvertImage(gray, PixelFormat::kRgba8888).pixels,
            (std::vector<uint8_t>{9, 9, 9, 255}));
  EXPECT_EQ(ConvertImage(gray, PixelFormat::kY8), gray);
}

TEST(ParseLayout, RefusesWhatCannotDescribeABuffer) {
  using offlinealgo_ref::ImageLayout;
  using offlinealgo_ref::ParseLayout;
  const int32_t rgba = static_cast<int32_t>(PixelFormat::kRgba8888);
  struct Case {
    const char* name;
    std::vector<int32_t> ints;
    bool ok;
  } cases[] = {
      {"good", {4, 3, 16, rgba}, true},
      {"padded stride", {4, 3, 64, rgba}, true},
      {"too few ints", {4, 3, 16}, false},
      {"zero width", {0, 3, 16, rgba}, false},
      {"negative height", {4, -3, 16, rgba}, false},
      {"huge side", {100000, 1, 400000, rgba}, false},
      {"too many pixels", {16384, 16384, 65536, rgba}, false},
      {"stride below a row", {4, 3, 15, rgba}, false},
      {"negative stride", {4, 3, -16, rgba}, false},
      {"stride above the limit", {4, 3, offlinealgo_ref::kMaxStride + 1, rgba}, false},
      {"unknown format", {4, 3, 16, 42}, false},
  };
  for (const Case& c : cases) {
    ImageLayout layout;
    EXPECT_EQ(ParseLayout(c.ints, &layout).empty(), c.ok) << c.name;
  }
  ImageLayout layout;
  ASSERT_TRUE(ParseLayout({4, 3, 64, rgba}, &layout).empty());
  EXPECT_EQ(layout.RequiredBytes(), 64u * 2 + 16);  // the last row needs no padding
}

}  // namespace
}  // namespace reference_test
