// The reference service's algorithms and format conversions, pixel by pixel on small images.
#include "imaging/algorithms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "imaging/image.h"
#include "imaging/rounding.h"
#include "imaging/worker_pool.h"
#include "reference/plain_algorithms.h"

namespace reference_test {
namespace {

using imaging::AverageFrames;
using imaging::BoxBlur;
using imaging::ConvertImage;
using imaging::Grayscale;
using imaging::Image;
using imaging::PixelFormat;

// The image is sized from its format, so the byte list's length is checked against it: 2x1 in
// kRgb888 needs 6. A mismatch is recorded, but the list is still stored.
Image Make(int32_t w, int32_t h, PixelFormat format, std::vector<uint8_t> pixels) {
  Image image(w, h, format);
  EXPECT_EQ(image.pixels.size(), pixels.size());
  image.pixels = std::move(pixels);
  return image;
}

// The expected lumas fit (77R + 150G + 29B + 128) / 256: for 100,150,200 that is 36128 / 256, so
// 141. The weights add up to 256, which keeps white at 255.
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
  // 255/4 = 63.75 gives 64, 255/6 = 42.5 gives 43, 255/9 = 28.3 gives 28.
  EXPECT_EQ(BoxBlur(dot, 1).pixels, (std::vector<uint8_t>{64, 43, 64, 43, 28, 43, 64, 43, 64}));
  // A radius that covers the whole image gives every pixel the global mean.
  Image ramp = Make(4, 1, PixelFormat::kY8, {0, 10, 20, 31});
  EXPECT_EQ(BoxBlur(ramp, 5).pixels, (std::vector<uint8_t>{15, 15, 15, 15}));
  // Radius 2 on a row: windows [0..2], [0..3], [0..3]+..., clipped at both ends.
  Image row = Make(5, 1, PixelFormat::kY8, {0, 0, 0, 0, 100});
  // The bright pixel reaches x = 2 with 5 pixels in view (100/5 = 20), x = 3 with 4 (25) and x = 4
  // with 3 (33.3, so 33).
  EXPECT_EQ(BoxBlur(row, 2).pixels, (std::vector<uint8_t>{0, 0, 20, 25, 33}));
}

TEST(BoxBlur, ChannelsAreBlurredApartAndRadiusZeroIsIdentity) {
  Image image = Make(2, 1, PixelFormat::kRgba8888, {255, 0, 10, 255, 0, 255, 30, 0});
  // Alpha is averaged like the colours here, not kept as in Grayscale: 255 and 0 make 127.5, so
  // 128.
  EXPECT_EQ(BoxBlur(image, 1).pixels, (std::vector<uint8_t>{128, 128, 20, 128, 128, 128, 20, 128}));
  EXPECT_EQ(BoxBlur(image, 0), image);
  Image rgb = Make(1, 2, PixelFormat::kRgb888, {10, 20, 30, 20, 40, 61});
  EXPECT_EQ(BoxBlur(rgb, 1).pixels, (std::vector<uint8_t>{15, 30, 46, 15, 30, 46}));
}

TEST(BoxBlur, MatchesTheDirectMeanOnALargerImage) {
  Image image(9, 7, PixelFormat::kRgb888);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    // A fixed pattern with steps of 37 or 48 modulo 256 between neighbouring bytes, so a window
    // off by one pixel or channel tends to change the means.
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
            // Pixels outside are left out of the count as well as the sum, so a corner divides by
            // 9 and an inner pixel by 25.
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
  // None of these is a tie: the first channel is 2/3, the second 764/3 = 254.7. The two-frame case
  // below covers the tie, 0.5 to 1.
  EXPECT_EQ(AverageFrames(frames).pixels, (std::vector<uint8_t>{1, 255, 20, 2, 2, 3}));
  std::vector<Image> two = {Make(1, 1, PixelFormat::kY8, {0}), Make(1, 1, PixelFormat::kY8, {1})};
  EXPECT_EQ(AverageFrames(two).pixels, (std::vector<uint8_t>{1}));
  EXPECT_TRUE(AverageFrames({}).pixels.empty());
}

// Repeatable pseudo-random pixels from a linear congruential generator, the same for the same
// seed. The unsigned arithmetic wraps modulo 2^32, and the top byte is taken because the low bits
// of such a generator repeat after short periods.
Image Noise(int32_t w, int32_t h, PixelFormat format, uint32_t seed) {
  Image image(w, h, format);
  uint32_t state = seed * 2654435761u + 1;
  for (uint8_t& v : image.pixels) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(state >> 24);
  }
  return image;
}

// An image at the top left of a buffer with `pad` bytes after each row, the padding filled
// with a marker that must survive.
struct Strided {
  static constexpr uint8_t kMarker = 0xA5;
  std::vector<uint8_t> bytes;
  int32_t width;
  int32_t height;
  PixelFormat format;
  size_t stride;

  // The marker goes in first, over the last row's padding too, and then only pixel bytes are
  // overwritten.
  Strided(const Image& image, size_t pad)
      : width(image.width),
        height(image.height),
        format(image.format),
        stride(image.row_bytes() + pad) {
    bytes.assign(stride * static_cast<size_t>(height), kMarker);
    for (int32_t y = 0; y < height; ++y) {
      std::copy_n(image.at(0, y), image.row_bytes(), bytes.begin() + y * stride);
    }
  }
  Strided(int32_t w, int32_t h, PixelFormat f, size_t pad) : Strided(Image(w, h, f), pad) {}
  // Both views borrow bytes, so this object must outlive them and bytes must not be reallocated
  // meanwhile.
  imaging::ConstImageView view() const { return {bytes.data(), width, height, stride, format}; }
  imaging::ImageView mutable_view() { return {bytes.data(), width, height, stride, format}; }
  Image Packed() const {
    Image out(width, height, format);
    for (int32_t y = 0; y < height; ++y) {
      std::copy_n(bytes.begin() + y * stride, out.row_bytes(), out.at(0, y));
    }
    return out;
  }
  // Catches a writer that runs past the end of a row, which Packed cannot see. With a pad of 0
  // there is nothing to check.
  bool PaddingIntact() const {
    const size_t row = static_cast<size_t>(width) * imaging::BytesPerPixel(format);
    for (int32_t y = 0; y < height; ++y) {
      for (size_t i = row; i < stride; ++i) {
        if (bytes[y * stride + i] != kMarker) return false;
      }
    }
    return true;
  }
};

// The fast, in-place, banded versions give the plain definitions' pixels for every shape: odd
// sizes, padded strides, every input and output format, frames of mixed formats, and bands
// that split the rows unevenly (down to one row per band, narrower than the blur's window).
TEST(FastAlgorithms, MatchThePlainDefinitions) {
  using imaging::RunPlan;
  using imaging::WorkerPool;
  const PixelFormat rgba = PixelFormat::kRgba8888;
  const PixelFormat rgb = PixelFormat::kRgb888;
  const PixelFormat gray = PixelFormat::kY8;
  struct Case {
    int32_t w;
    int32_t h;
    PixelFormat in;
    PixelFormat out;
    size_t in_pad;
    size_t out_pad;
  } cases[] = {
      {1, 1, rgba, rgba, 0, 0},   {7, 5, rgba, rgba, 4, 12}, {13, 11, rgb, rgb, 1, 3},
      {5, 9, gray, gray, 3, 0},   {31, 3, rgba, gray, 0, 5}, {3, 29, rgb, rgba, 2, 0},
      {17, 13, gray, rgba, 0, 1}, {64, 37, rgba, rgb, 0, 0}, {2, 70, rgb, gray, 5, 7},
      {100, 2, rgba, rgba, 0, 0},
  };
  WorkerPool one(1);
  WorkerPool three(3);
  WorkerPool seven(7);
  // The default plan, then pools of 1, 3 and 7 workers with bands as small as one row, and last a
  // minimum of 4 rows.
  const RunPlan plans[] = {RunPlan{}, RunPlan{&one, 1}, RunPlan{&three, 1}, RunPlan{&seven, 1},
                           RunPlan{&seven, 4}};
  for (const Case& c : cases) {
    const Image input = Noise(c.w, c.h, c.in, static_cast<uint32_t>(c.w * 131 + c.h));
    const Strided in(input, c.in_pad);
    // Frames 2 and 3 are kRgb888 and kY8 in every case, so an average of 4 or more mixes formats
    // whatever c.in is.
    std::vector<Image> frames = {input, Noise(c.w, c.h, c.in, 2), Noise(c.w, c.h, rgb, 3),
                                 Noise(c.w, c.h, gray, 4)};
    // The averages below go up to 16 frames, so kMaxAverageFrames has to be at least 16 for
    // strided[i] to exist.
    for (int i = 4; i < imaging::kMaxAverageFrames; ++i) {
      frames.push_back(Noise(c.w, c.h, c.in, static_cast<uint32_t>(i)));
    }
    std::vector<Strided> strided;
    for (const Image& f : frames) strided.emplace_back(f, c.in_pad + 2);
    // Same pixels as frames[0] with a narrower stride, so one average reads rows of different
    // strides while the plain result still applies.
    strided[0] = in;
    for (const RunPlan& plan : plans) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " +
                   imaging::FormatName(c.in) + "->" + imaging::FormatName(c.out) + " workers " +
                   std::to_string(plan.pool ? plan.pool->workers() : 0) + " min rows " +
                   std::to_string(plan.min_band_rows));
      // The plain version runs first and is converted afterwards. The fast one writes c.out
      // directly, yet must match that order: for kRgba8888 to kY8, blur the channels and then take
      // the luma, since rounding could differ the other way round.
      auto expect = [&](const Image& plain, const Strided& got, const std::string& what) {
        EXPECT_EQ(got.Packed(), ConvertImage(plain, c.out)) << what;
        EXPECT_TRUE(got.PaddingIntact()) << what;
      };
      Strided out(c.w, c.h, c.out, c.out_pad);
      imaging::GrayscaleInto(in.view(), out.mutable_view(), plan);
      expect(PlainGrayscale(input), out, "grayscale");
      for (int radius : {0, 1, 2, 5, 32}) {
        Strided blurred(c.w, c.h, c.out, c.out_pad);
        imaging::BoxBlurInto(in.view(), radius, blurred.mutable_view(), plan);
        expect(radius == 0 ? input : PlainBoxBlur(input, radius), blurred,
               "blur radius " + std::to_string(radius));
      }
      for (size_t n : {size_t{2}, size_t{3}, size_t{4}, size_t{16}}) {
        std::vector<imaging::ConstImageView> views;
        for (size_t i = 0; i < n; ++i) views.push_back(strided[i].view());
        Strided mean(c.w, c.h, c.out, c.out_pad);
        imaging::AverageInto(views, mean.mutable_view(), plan);
        expect(PlainAverage(std::vector<Image>(frames.begin(), frames.begin() + n)), mean,
               "average of " + std::to_string(n));
      }
    }
  }
}

// The division-free means against integer division: every blur window count with the sums
// next to each rounding boundary, and every sum of every frame count.
TEST(Rounding, DivisionFreeMeansAreExact) {
  // 65 * 65 is the full window at radius 32, the largest radius blurred above.
  for (uint32_t count = 1; count <= 65 * 65; ++count) {
    const float inverse = 1.0f / static_cast<float>(count);
    for (uint32_t q = 0; q <= 255; ++q) {
      for (int64_t delta : {-2, -1, 0, 1}) {
        // The smallest sum that rounds to q, shifted by delta. For count 9 and q 28 it is 252 - 4
        // = 248, since (248 + 4) / 9 = 28 while 247 gives 27. Signed, because q = 0 can start
        // below zero.
        int64_t sum = static_cast<int64_t>(q) * count - count / 2 + delta;
        if (sum < 0 || sum > 255 * static_cast<int64_t>(count)) continue;
        const uint32_t s = static_cast<uint32_t>(sum);
        ASSERT_EQ(imaging::WindowMean(s, count / 2, inverse), (s + count / 2) / count)
            << s << " / " << count;
      }
    }
  }
  for (uint32_t count = 1; count <= 16; ++count) {
    imaging::FrameMean mean(count);
    for (uint32_t sum = 0; sum <= 255 * count; ++sum) {
      ASSERT_EQ(mean(sum), (sum + count / 2) / count) << sum << " / " << count;
    }
  }
}

TEST(WorkerPool, BandsCoverEveryRowOnceAndRunsFromManyThreads) {
  for (int32_t height : {1, 2, 7, 64, 1000, 1001}) {
    for (int bands = 1; bands <= std::min(height, 9); ++bands) {
      int32_t next = 0;
      for (int i = 0; i < bands; ++i) {
        int32_t begin = 0;
        int32_t end = 0;
        imaging::BandRows(height, bands, i, &begin, &end);
        // Starting where the previous band ended rules out gaps and overlaps; the size checks
        // allow a difference of one row, so 1001 rows in 9 bands are 111 or 112 each.
        EXPECT_EQ(begin, next);
        EXPECT_GE(end - begin, height / bands);
        EXPECT_LE(end - begin, height / bands + 1);
        next = end;
      }
      EXPECT_EQ(next, height);
    }
  }
  // Height, workers, minimum rows per band. 200 / 64 allows 3 bands, and 10 / 64 still gives 1.
  // 3000 / 64 would allow 46, but 8 workers stop at 16 and a single worker gets 1.
  EXPECT_EQ(imaging::BandCount(10, 8, 64), 1);
  EXPECT_EQ(imaging::BandCount(3000, 8, 64), 16);
  EXPECT_EQ(imaging::BandCount(3000, 1, 64), 1);
  EXPECT_EQ(imaging::BandCount(200, 8, 64), 3);
  // Several callers at once share the pool; each gets all of its own tasks run exactly once.
  imaging::WorkerPool pool(4);
  std::vector<std::thread> callers;
  // One row per caller and one counter per task, so no two tasks of a run share an int. The plain
  // ++ also relies on Run returning only after its tasks are done, or the next round would race
  // with them.
  std::vector<std::vector<int>> hits(6, std::vector<int>(100));
  for (size_t t = 0; t < hits.size(); ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        pool.Run(100, [&](int i) { ++hits[t][static_cast<size_t>(i)]; });
      }
    });
  }
  // Joining comes before the counters are read, and a joinable thread may not be destroyed.
  for (std::thread& t : callers) t.join();
  for (const auto& h : hits) {
    for (int n : h) EXPECT_EQ(n, 20);
  }
}

TEST(ConvertImage, BetweenEveryPairOfFormats) {
  Image rgba = Make(2, 1, PixelFormat::kRgba8888, {255, 0, 0, 7, 10, 20, 30, 8});
  EXPECT_EQ(ConvertImage(rgba, PixelFormat::kRgb888).pixels,
            (std::vector<uint8_t>{255, 0, 0, 10, 20, 30}));
  // Alpha is dropped; 10,20,30 gives (4640 + 128) / 256 = 18.6, so 18.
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
  using imaging::ImageLayout;
  using imaging::ParseLayout;
  // The ints are width, height, stride in bytes and format; a row of 4 pixels here takes 16 bytes,
  // so a stride of 16 is accepted and 15 is refused.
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
      {"100 MP", {12000, 8400, 48000, rgba}, true},
      {"a side above 65535", {65536, 1, 262144, rgba}, false},
      {"stride below a row", {4, 3, 15, rgba}, false},
      {"negative stride", {4, 3, -16, rgba}, false},
      {"stride above the limit", {4, 3, imaging::kMaxStride + 1, rgba}, false},
      {"unknown format", {4, 3, 16, 42}, false},
  };
  for (const Case& c : cases) {
    ImageLayout layout;
    EXPECT_EQ(ParseLayout(c.ints, &layout).empty(), c.ok) << c.name;
  }
  ImageLayout layout;
  ASSERT_TRUE(ParseLayout({4, 3, 64, rgba}, &layout).empty());
  // Two full strides plus 16 pixel bytes make 144, not the 192 of three strides.
  EXPECT_EQ(layout.RequiredBytes(), 64u * 2 + 16);  // the last row needs no padding
}

}  // namespace
}  // namespace reference_test
