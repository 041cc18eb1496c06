// Images as the reference service and its client exchange them: a pixel format, a layout that
// says where the rows of a buffer are, and a tightly packed in-memory image.
//
// The formats carry the platform's pixel format numbers, so a buffer description means the
// same thing here as on a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace imaging {

enum class PixelFormat : int32_t {
  kRgba8888 = 1,
  kRgb888 = 3,
  kY8 = 0x20203859,
};

// Hard limits on what one buffer may describe: they keep every size computation far from
// overflow (a side fits 16 bits, as in JPEG; stride * height stays far below 2^63). How many
// pixels a frame may really have is a setting of the service; kDefaultMaxPixels is its
// default, and the client's own limit, so `sample` makes nothing `process` cannot send.
inline constexpr int32_t kMaxDimension = 65535;
// 12000x8400 (100 MP) and 16384x8192 fit; a burst of 16 such RGBA frames is 8 GiB of the
// client's memory, which the service maps instead of copying.
inline constexpr int64_t kDefaultMaxPixels = int64_t{128} << 20;
// Four rows of the widest format: enough padding for any real buffer.
inline constexpr int32_t kMaxStride = 4 * 4 * kMaxDimension;

// False for a number that names no format we handle.
bool IsKnownFormat(int32_t value);
// Bytes per pixel of a known format.
int BytesPerPixel(PixelFormat format);
// "rgba", "rgb", "gray".
const char* FormatName(PixelFormat format);
// Accepts the names above; false otherwise.
bool ParseFormatName(const std::string& name, PixelFormat* format);

// Where an image sits in a buffer: rows of `stride` bytes from offset 0, each holding `width`
// pixels of `format`.
struct ImageLayout {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  PixelFormat format = PixelFormat::kRgba8888;

  // The layout carried in a handle's ints: width, height, stride, format.
  std::vector<int32_t> ToInts() const;
  // Bytes a buffer needs to hold this layout: the last row needs no padding.
  uint64_t RequiredBytes() const;
};

// A layout with rows padded to `align` bytes.
ImageLayout PackedLayout(int32_t width, int32_t height, PixelFormat format, int32_t align = 1);

// Empty when ints describe a usable layout, else why not. Checks the count, dimensions within
// the limits above, a known format and a stride that holds a row.
std::string ParseLayout(const std::vector<int32_t>& ints, ImageLayout* layout);

// Pixels packed row after row without padding.
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  PixelFormat format = PixelFormat::kRgba8888;
  std::vector<uint8_t> pixels;

  Image() = default;
  Image(int32_t width, int32_t height, PixelFormat format);

  int channels() const { return BytesPerPixel(format); }
  size_t row_bytes() const { return static_cast<size_t>(width) * channels(); }
  uint8_t* at(int32_t x, int32_t y) { return &pixels[Offset(x, y)]; }
  const uint8_t* at(int32_t x, int32_t y) const { return &pixels[Offset(x, y)]; }
  size_t Offset(int32_t x, int32_t y) const {
    return static_cast<size_t>(y) * row_bytes() + static_cast<size_t>(x) * channels();
  }
  bool operator==(const Image& rhs) const {
    return width == rhs.width && height == rhs.height && format == rhs.format &&
           pixels == rhs.pixels;
  }
  bool operator!=(const Image& rhs) const { return !(*this == rhs); }
};

// An image in memory someone else owns: `height` rows of `stride` bytes from `data`.
struct ConstImageView {
  const uint8_t* data = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  size_t stride = 0;
  PixelFormat format = PixelFormat::kRgba8888;

  const uint8_t* row(int32_t y) const { return data + static_cast<size_t>(y) * stride; }
};

struct ImageView {
  uint8_t* data = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  size_t stride = 0;
  PixelFormat format = PixelFormat::kRgba8888;

  uint8_t* row(int32_t y) const { return data + static_cast<size_t>(y) * stride; }
};

// Views of a packed image's pixels.
ConstImageView ViewOf(const Image& image);
ImageView ViewOf(Image* image);

// One row of `width` pixels from `from` to `to` (the rules of ConvertImage); src and dst do not
// overlap unless the formats are the same and src == dst.
void ConvertRow(const uint8_t* src, PixelFormat from, uint8_t* dst, PixelFormat to, size_t width);

// The same picture in another format: alpha is dropped or made opaque, colour becomes luma
// (BT.601 weights 77/150/29 of 256), grey is replicated to every colour channel.
Image ConvertImage(const Image& image, PixelFormat format);

// BT.601 luma in integers; exact 255 for white and 0 for black.
inline uint8_t Luma(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint8_t>((77 * r + 150 * g + 29 * b + 128) >> 8);
}

}  // namespace imaging
