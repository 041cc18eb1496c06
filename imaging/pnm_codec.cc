/*
 * Reads and writes binary PPM and PGM images held in memory. Both readers go through one header
 * parser, which checks the magic, the three numbers, the frame size and that enough pixel bytes
 * follow, so the decoder can index rows without further bounds checks. Decoding stretches samples
 * to 0..255 where needed and converts row by row to the destination's format; encoding converts
 * the other way behind a fresh text header.
 */
#include "imaging/pnm_codec.h"

#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace imaging {
namespace {

// The next header number of a PNM file, skipping whitespace and # comments. -1 at a bad token.
int64_t ReadNumber(const uint8_t* data, size_t size, size_t* at) {
  auto next = [&]() -> int { return *at < size ? data[(*at)++] : EOF; };
  int c = next();
  for (;;) {
    while (c != EOF && isspace(c)) c = next();
    // Loops because a comment may be followed by more whitespace or another comment.
    if (c != '#') break;
    while (c != EOF && c != '\n') c = next();
  }
  if (c == EOF || !isdigit(c)) return -1;
  int64_t value = 0;
  while (c != EOF && isdigit(c)) {
    value = value * 10 + (c - '0');
    // Checked after every digit, so a long run of digits is rejected before the 64-bit value can
    // overflow.
    if (value > (int64_t{1} << 31)) return -1;
    c = next();
  }
  // Exactly one whitespace byte ends the header's last number; it was consumed above.
  if (c != EOF && !isspace(c)) return -1;
  return value;
}

struct Header {
  ImageInfo info;
  int64_t maxval = 0;
  size_t pixels_at = 0;
};

std::string ParseHeader(const uint8_t* data, size_t size, Header* h) {
  // Also guarantees that the three bytes read here and below exist; the numbers start right after
  // the two magic bytes.
  if (!IsPnm(data, size)) return "not a binary PPM or PGM file";
  size_t at = 2;
  const int64_t width = ReadNumber(data, size, &at);
  const int64_t height = ReadNumber(data, size, &at);
  const int64_t maxval = ReadNumber(data, size, &at);
  if (width < 0 || height < 0 || maxval < 0) return "the header is not width, height and maxval";
  std::string why = CheckFrameSize(width, height);
  if (!why.empty()) return why;
  if (maxval < 1 || maxval > 255) {
    return "only 8-bit PPM/PGM is supported (maxval " + std::to_string(maxval) + ")";
  }
  h->info.width = static_cast<int32_t>(width);
  h->info.height = static_cast<int32_t>(height);
  h->info.format = data[1] == '6' ? PixelFormat::kRgb888 : PixelFormat::kY8;
  h->info.bits = 8;
  h->maxval = maxval;
  // One byte past the whitespace that ended maxval. Skipping more would eat pixels whose values
  // happen to look like whitespace.
  h->pixels_at = at;
  const uint64_t needed = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) *
                          static_cast<uint64_t>(BytesPerPixel(h->info.format));
  // The first test keeps the subtraction from wrapping. Bytes after the last pixel are accepted
  // and ignored.
  if (size < at || size - at < needed) {
    return "the file ends before its " + std::to_string(width) + "x" + std::to_string(height) +
           " pixels do";
  }
  return "";
}

}  // namespace

bool IsPnm(const uint8_t* data, size_t size) {
  return size >= 3 && data[0] == 'P' && (data[1] == '5' || data[1] == '6') && isspace(data[2]);
}

std::string ReadPnmInfo(const uint8_t* data, size_t size, ImageInfo* info) {
  Header h;
  std::string why = ParseHeader(data, size, &h);
  if (why.empty()) *info = h.info;
  return why;
}

std::string DecodePnm(const uint8_t* data, size_t size, const ImageView& out) {
  Header h;
  std::string why = ParseHeader(data, size, &h);
  if (!why.empty()) return why;
  if (out.width != h.info.width || out.height != h.info.height) {
    return "the destination is not the image's size";
  }
  const size_t row = static_cast<size_t>(h.info.width) * BytesPerPixel(h.info.format);
  // Stays empty at maxval 255, which also tells the loop to convert straight from the input.
  std::vector<uint8_t> scaled(h.maxval == 255 ? 0 : row);
  for (int32_t y = 0; y < h.info.height; ++y) {
    const uint8_t* src = data + h.pixels_at + static_cast<size_t>(y) * row;
    if (!scaled.empty()) {
      for (size_t i = 0; i < row; ++i) {
        // Samples above maxval are capped first, so the result fits a byte. With maxval 100, 50
        // becomes 127 and 200 becomes 255.
        scaled[i] = static_cast<uint8_t>(std::min<int64_t>(h.maxval, src[i]) * 255 / h.maxval);
      }
      src = scaled.data();
    }
    ConvertRow(src, h.info.format, out.row(y), out.format, static_cast<size_t>(out.width));
  }
  return "";
}

void EncodePnm(const ConstImageView& image, bool gray, std::string* bytes) {
  const PixelFormat format = gray ? PixelFormat::kY8 : PixelFormat::kRgb888;
  const size_t row = static_cast<size_t>(image.width) * BytesPerPixel(format);
  std::string out = std::string("P") + (gray ? '5' : '6') + "\n" + std::to_string(image.width) +
                    " " + std::to_string(image.height) + "\n255\n";
  // Pixels start here: a 4x2 grey image has an 11-byte header and 19 bytes in all.
  const size_t header = out.size();
  out.resize(header + row * static_cast<size_t>(image.height));
  for (int32_t y = 0; y < image.height; ++y) {
    ConvertRow(image.row(y), image.format,
               reinterpret_cast<uint8_t*>(&out[header + static_cast<size_t>(y) * row]), format,
               static_cast<size_t>(image.width));
  }
  *bytes = std::move(out);
}

}  // namespace imaging
