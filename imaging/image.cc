/*
 * Holds the size arithmetic and the pixel conversion that the rest of the library builds on.
 * ParseLayout checks a buffer's plain ints before it fills an ImageLayout, and RequiredBytes turns
 * such a layout into a byte count. BytesPerPixel links the parts: strides, allocation sizes and
 * the channel steps in ConvertRow come from it. No state is kept between calls.
 */
#include "imaging/image.h"

#include <string.h>

namespace imaging {

bool IsKnownFormat(int32_t value) {
  // The enum has a fixed underlying type, so casting any int32_t is well defined; a number naming
  // no format matches no case.
  switch (static_cast<PixelFormat>(value)) {
    case PixelFormat::kRgba8888:
    case PixelFormat::kRgb888:
    case PixelFormat::kY8:
      return true;
  }
  return false;
}

int BytesPerPixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::kRgba8888:
      return 4;
    case PixelFormat::kRgb888:
      return 3;
    case PixelFormat::kY8:
      return 1;
  }
  // A value outside the enum counts as the widest pixel, so an unknown format is not detectable
  // from this result.
  return 4;
}

const char* FormatName(PixelFormat format) {
  switch (format) {
    case PixelFormat::kRgba8888:
      return "rgba";
    case PixelFormat::kRgb888:
      return "rgb";
    case PixelFormat::kY8:
      return "gray";
  }
  return "unknown";
}

bool ParseFormatName(const std::string& name, PixelFormat* format) {
  // Matching against FormatName keeps both directions in step. It is case-sensitive, and *format
  // is untouched on failure.
  for (PixelFormat f : {PixelFormat::kRgba8888, PixelFormat::kRgb888, PixelFormat::kY8}) {
    if (name == FormatName(f)) {
      *format = f;
      return true;
    }
  }
  return false;
}

std::vector<int32_t> ImageLayout::ToInts() const {
  return {width, height, stride, static_cast<int32_t>(format)};
}

uint64_t ImageLayout::RequiredBytes() const {
  if (width <= 0 || height <= 0) return 0;
  // 5x3 RGB with stride 16 needs 16 * 2 + 5 * 3 = 47 bytes, not 48.
  return static_cast<uint64_t>(stride) * static_cast<uint64_t>(height - 1) +
         static_cast<uint64_t>(width) * static_cast<uint64_t>(BytesPerPixel(format));
}

ImageLayout PackedLayout(int32_t width, int32_t height, PixelFormat format, int32_t align) {
  ImageLayout layout;
  layout.width = width;
  layout.height = height;
  layout.format = format;
  int32_t row = width * BytesPerPixel(format);
  if (align < 1) align = 1;
  // Rounds up to a multiple of align: a 15-byte row with align 8 gives 22 / 8 * 8 = 16, and 16
  // stays 16.
  layout.stride = (row + align - 1) / align * align;
  return layout;
}

std::string ParseLayout(const std::vector<int32_t>& ints, ImageLayout* layout) {
  if (ints.size() < 4) {
    return "a buffer needs 4 ints (width, height, stride, format), got " +
           std::to_string(ints.size());
  }
  int32_t width = ints[0];
  int32_t height = ints[1];
  int32_t stride = ints[2];
  if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) {
    return "image size " + std::to_string(width) + "x" + std::to_string(height) +
           " is outside 1.." + std::to_string(kMaxDimension);
  }
  // Must come before BytesPerPixel, which would give an unknown format a size too.
  if (!IsKnownFormat(ints[3])) return "unknown pixel format " + std::to_string(ints[3]);
  PixelFormat format = static_cast<PixelFormat>(ints[3]);
  int64_t row = static_cast<int64_t>(width) * BytesPerPixel(format);
  // row is at least 1 here, so this also rejects zero and negative strides.
  if (stride < row) {
    return "stride " + std::to_string(stride) + " cannot hold a row of " + std::to_string(row) +
           " bytes";
  }
  if (stride > kMaxStride) {
    return "stride " + std::to_string(stride) + " is above " + std::to_string(kMaxStride);
  }
  // Written only after every check has passed, so a refused layout leaves *layout as it was.
  layout->width = width;
  layout->height = height;
  layout->stride = stride;
  layout->format = format;
  return "";
}

Image::Image(int32_t width, int32_t height, PixelFormat format)
    : width(width),
      height(height),
      format(format),
      pixels(static_cast<size_t>(width) * height * BytesPerPixel(format)) {}

// Both views borrow the vector's storage, so they last only until pixels is resized or destroyed.
ConstImageView ViewOf(const Image& image) {
  return {image.pixels.data(), image.width, image.height, image.row_bytes(), image.format};
}

ImageView ViewOf(Image* image) {
  return {image->pixels.data(), image->width, image->height, image->row_bytes(), image->format};
}

void ConvertRow(const uint8_t* src, PixelFormat from, uint8_t* dst, PixelFormat to, size_t width) {
  const int in_channels = BytesPerPixel(from);
  const int out_channels = BytesPerPixel(to);
  if (from == to) {
    // memcpy must not be given overlapping ranges, so converting a row onto itself is skipped.
    if (src != dst) memcpy(dst, src, width * static_cast<size_t>(in_channels));
    return;
  }
  for (size_t i = 0; i < width; ++i, src += in_channels, dst += out_channels) {
    // A one-channel source has only src[0], so it is repeated for green and blue.
    uint8_t r = src[0];
    uint8_t g = in_channels >= 3 ? src[1] : src[0];
    uint8_t b = in_channels >= 3 ? src[2] : src[0];
    uint8_t a = in_channels == 4 ? src[3] : 255;
    if (out_channels == 1) {
      dst[0] = Luma(r, g, b);
      continue;
    }
    dst[0] = r;
    dst[1] = g;
    dst[2] = b;
    if (out_channels == 4) dst[3] = a;
  }
}

Image ConvertImage(const Image& image, PixelFormat format) {
  if (image.format == format) return image;
  Image out(image.width, image.height, format);
  // Neither image has padding, so all the pixels can be converted as one long row.
  ConvertRow(image.pixels.data(), image.format, out.pixels.data(), format,
             static_cast<size_t>(image.width) * image.height);
  return out;
}

}  // namespace imaging
