// The codecs of imaging/ against libpng and libjpeg used directly, as other programs would:
// the PNG fast path decodes every layout and filter exactly as libpng does, the striped PNG
// writer's files read back exactly in libpng, and the striped JPEG writer's files decode to
// the same pixels as one encoder's.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "imaging/jpeg_codec.h"
#include "imaging/png_codec.h"
#include "imaging/sample_image.h"

namespace reference_test {
namespace {

using imaging::ConvertImage;
using imaging::Image;
using imaging::ImageInfo;
using imaging::PixelFormat;
using imaging::ViewOf;

// A PNG written by libpng: `samples` are the rows' samples (big-endian pairs at 16 bits).
std::string LibpngWrite(int width, int height, int color, int depth, int interlace, int filters,
                        const std::vector<uint8_t>& samples, bool trns = false) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), depth,
               color, interlace, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[256];
  for (int i = 0; i < 256; ++i) {
    palette[i] = {static_cast<png_byte>(i), static_cast<png_byte>(255 - i),
                  static_cast<png_byte>(i * 7)};
  }
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 1 << depth);
  png_byte alpha[4] = {0, 128, 255, 7};
  png_color_16 key{};
  key.gray = 1;
  key.red = 3;
  if (trns) png_set_tRNS(png, info, alpha, color == PNG_COLOR_TYPE_PALETTE ? 4 : 0, &key);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
  png_write_info(png, info);
  const size_t row = png_get_rowbytes(png, info);
  std::vector<png_bytep> rows(static_cast<size_t>(height));
  std::vector<uint8_t> copy = samples;
  for (int y = 0; y < height; ++y) rows[static_cast<size_t>(y)] = copy.data() + y * row;
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// What libpng's simplified reader makes of a PNG, in `format`.
Image LibpngRead(const std::string& file, PixelFormat format) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size()));
  image.format = format == PixelFormat::kY8       ? PNG_FORMAT_GRAY
                 : format == PixelFormat::kRgb888 ? PNG_FORMAT_RGB
                                                  : PNG_FORMAT_RGBA;
  Image out(static_cast<int32_t>(image.width), static_cast<int32_t>(image.height), format);
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
      << image.message;
  return out;
}

// What libpng's low-level reader makes of a PNG with the usual expansions: palettes and low
// depths to 8 bits, tRNS to alpha, 16-bit samples scaled (png_set_scale_16, not the simplified
// reader's linear-light conversion), grey spread to RGB where format has colour.
Image LibpngTransformed(const std::string& file, PixelFormat format) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  struct Source {
    const std::string* file;
    size_t at;
  } source{&file, 0};
  png_set_read_fn(png, &source, [](png_structp p, png_bytep out, png_size_t n) {
    auto* s = static_cast<Source*>(png_get_io_ptr(p));
    memcpy(out, s->file->data() + s->at, n);
    s->at += n;
  });
  png_read_info(png, info);
  png_set_expand(png);
  png_set_scale_16(png);
  if (format != PixelFormat::kY8) png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  Image out(static_cast<int32_t>(png_get_image_width(png, info)),
            static_cast<int32_t>(png_get_image_height(png, info)), format);
  EXPECT_EQ(png_get_rowbytes(png, info), out.row_bytes());
  std::vector<png_bytep> rows(static_cast<size_t>(out.height));
  for (int32_t y = 0; y < out.height; ++y) rows[static_cast<size_t>(y)] = out.at(0, y);
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

Image Decode(const std::string& file, std::string* why, ImageInfo* info_out = nullptr) {
  const auto* data = reinterpret_cast<const uint8_t*>(file.data());
  ImageInfo info;
  *why = imaging::ReadPngInfo(data, file.size(), &info);
  if (!why->empty()) return Image();
  Image out(info.width, info.height, info.format);
  *why = imaging::DecodePng(data, file.size(), ViewOf(&out));
  if (info_out != nullptr) *info_out = info;
  return out;
}

// Smooth ramps with noise, so every filter has something to do.
std::vector<uint8_t> Samples(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t state = seed;
  for (size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    v[i] = static_cast<uint8_t>(i / 3 + (state >> 29));
  }
  return v;
}

TEST(PngCodec, EveryLayoutAndFilterDecodesAsLibpngDoes) {
  struct Layout {
    int color;
    int depth;
    int channels;
    PixelFormat format;
    bool trns;
  } layouts[] = {
      {PNG_COLOR_TYPE_GRAY, 8, 1, PixelFormat::kY8, false},
      {PNG_COLOR_TYPE_GRAY, 16, 1, PixelFormat::kY8, false},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2, PixelFormat::kRgba8888, false},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 16, 2, PixelFormat::kRgba8888, false},
      {PNG_COLOR_TYPE_RGB, 8, 3, PixelFormat::kRgb888, false},
      {PNG_COLOR_TYPE_RGB, 16, 3, PixelFormat::kRgb888, false},
      {PNG_COLOR_TYPE_RGBA, 8, 4, PixelFormat::kRgba8888, false},
      {PNG_COLOR_TYPE_RGBA, 16, 4, PixelFormat::kRgba8888, false},
      // libpng's side of the reader: palettes, low depths, tRNS.
      {PNG_COLOR_TYPE_PALETTE, 8, 1, PixelFormat::kRgb888, false},
      {PNG_COLOR_TYPE_PALETTE, 4, 1, PixelFormat::kRgba8888, true},
      {PNG_COLOR_TYPE_GRAY, 2, 1, PixelFormat::kY8, false},
      {PNG_COLOR_TYPE_RGB, 8, 3, PixelFormat::kRgba8888, true},
  };
  const int filters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB,   PNG_FILTER_UP,
                         PNG_FILTER_AVG,  PNG_FILTER_PAETH, PNG_ALL_FILTERS};
  const int width = 37;
  const int height = 11;
  for (const Layout& l : layouts) {
    for (int filter : filters) {
      for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7}) {
        SCOPED_TRACE("colour " + std::to_string(l.color) + " depth " + std::to_string(l.depth) +
                     " filter " + std::to_string(filter) + " interlace " +
                     std::to_string(interlace));
        const size_t row = (static_cast<size_t>(width) * l.channels * l.depth + 7) / 8;
        std::vector<uint8_t> samples = Samples(row * height, 7u + static_cast<uint32_t>(filter));
        const std::string file =
            LibpngWrite(width, height, l.color, l.depth, interlace, filter, samples, l.trns);
        std::string why;
        ImageInfo info;
        const Image ours = Decode(file, &why, &info);
        ASSERT_EQ(why, "");
        EXPECT_EQ(info.format, l.format);
        EXPECT_EQ(info.bits, l.depth);
        EXPECT_EQ(ours, LibpngTransformed(file, l.format));
        // Into every other format: the same picture through ConvertRow's rules.
        for (PixelFormat to : {PixelFormat::kY8, PixelFormat::kRgb888, PixelFormat::kRgba8888}) {
          Image converted(width, height, to);
          const auto* data = reinterpret_cast<const uint8_t*>(file.data());
          ASSERT_EQ(imaging::DecodePng(data, file.size(), ViewOf(&converted)), "");
          EXPECT_EQ(converted, ConvertImage(ours, to));
        }
      }
    }
  }
}

TEST(PngCodec, SixteenBitSamplesScaleAsLibpngDoesForEveryValue) {
  std::vector<uint8_t> samples(65536 * 2);
  for (size_t v = 0; v < 65536; ++v) {
    samples[2 * v] = static_cast<uint8_t>(v >> 8);
    samples[2 * v + 1] = static_cast<uint8_t>(v);
  }
  const std::string file =
      LibpngWrite(256, 256, PNG_COLOR_TYPE_GRAY, 16, PNG_INTERLACE_NONE, PNG_FILTER_NONE, samples);
  std::string why;
  const Image ours = Decode(file, &why);
  ASSERT_EQ(why, "");
  // libpng's own scaling of 16-bit samples (png_set_scale_16).
  const Image theirs = LibpngTransformed(file, PixelFormat::kY8);
  EXPECT_EQ(ours, theirs);
}

TEST(PngCodec, StripedFilesReadBackExactlyInLibpng) {
  struct Case {
    int32_t width;
    int32_t height;
    PixelFormat format;
  } cases[] = {
      {1, 1, PixelFormat::kY8},          {1, 40, PixelFormat::kRgb888},
      {70, 1, PixelFormat::kRgba8888},   {97, 61, PixelFormat::kRgb888},
      {123, 45, PixelFormat::kRgba8888}, {64, 64, PixelFormat::kY8},
  };
  for (const Case& c : cases) {
    const Image image = ConvertImage(imaging::SampleImage(c.width, c.height, 25, 3), c.format);
    for (int level = 0; level <= 9; ++level) {
      // One stripe, and stripes of a few rows on three threads: the joined stream must be one
      // valid zlib stream either way.
      for (size_t stripe : {size_t{0}, size_t{300}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                     imaging::FormatName(c.format) + " level " + std::to_string(level) +
                     " stripe " + std::to_string(stripe));
        imaging::PngWriteOptions options;
        options.level = level;
        options.threads = stripe == 0 ? 1 : 3;
        options.stripe_bytes = stripe;
        std::string file;
        ASSERT_EQ(imaging::EncodePng(ViewOf(image), options, &file), "");
        EXPECT_EQ(LibpngRead(file, c.format), image);
        std::string why;
        EXPECT_EQ(Decode(file, &why), image);
        EXPECT_EQ(why, "");
      }
    }
  }
}

TEST(JpegCodec, StripedEncodingDecodesToOneEncodersPixels) {
  // Above a megapixel the writer uses threads; sizes that are no multiple of the 16-pixel MCU.
  const Image rgb = imaging::SampleImage(1283, 1027, 12, 9);
  for (PixelFormat format : {PixelFormat::kRgb888, PixelFormat::kRgba8888, PixelFormat::kY8}) {
    SCOPED_TRACE(imaging::FormatName(format));
    const Image image = ConvertImage(rgb, format);
    imaging::JpegWriteOptions one;
    one.threads = 1;
    imaging::JpegWriteOptions many;
    many.threads = 5;
    std::string single;
    std::string striped;
    ASSERT_EQ(imaging::EncodeJpeg(ViewOf(image), one, &single), "");
    ASSERT_EQ(imaging::EncodeJpeg(ViewOf(image), many, &striped), "");
    EXPECT_NE(striped.find("\xFF\xDD", 0, 2), std::string::npos) << "no restart interval";
    const PixelFormat native = format == PixelFormat::kY8 ? PixelFormat::kY8 : PixelFormat::kRgb888;
    Image a(image.width, image.height, native);
    Image b(image.width, image.height, native);
    // The strict reader: a restart marker out of place would be an error.
    ASSERT_EQ(imaging::DecodeJpeg(reinterpret_cast<const uint8_t*>(single.data()), single.size(),
                                  ViewOf(&a)),
              "");
    ASSERT_EQ(imaging::DecodeJpeg(reinterpret_cast<const uint8_t*>(striped.data()), striped.size(),
                                  ViewOf(&b)),
              "");
    EXPECT_EQ(a, b);
  }
}

}  // namespace
}  // namespace reference_test
