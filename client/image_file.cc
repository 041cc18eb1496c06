#include "client/image_file.h"

#include <errno.h>
#include <png.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

namespace offlinealgo_ref {
namespace {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string CheckSize(const std::string& path, int64_t width, int64_t height) {
  if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension ||
      width * height > kMaxPixels) {
    return path + ": image size " + std::to_string(width) + "x" + std::to_string(height) +
           " is not supported (at most " + std::to_string(kMaxDimension) + " a side)";
  }
  return "";
}

std::string ReadPng(const std::string& path, Image* image) {
  png_image png;
  memset(&png, 0, sizeof(png));
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) {
    return path + ": not a readable PNG: " + png.message;
  }
  std::string why = CheckSize(path, png.width, png.height);
  if (!why.empty()) {
    png_image_free(&png);
    return why;
  }
  PixelFormat format;
  if (png.format & PNG_FORMAT_FLAG_ALPHA) {
    png.format = PNG_FORMAT_RGBA;
    format = PixelFormat::kRgba8888;
  } else if (png.format & PNG_FORMAT_FLAG_COLOR) {
    png.format = PNG_FORMAT_RGB;
    format = PixelFormat::kRgb888;
  } else {
    png.format = PNG_FORMAT_GRAY;
    format = PixelFormat::kY8;
  }
  Image out(static_cast<int32_t>(png.width), static_cast<int32_t>(png.height), format);
  if (!png_image_finish_read(&png, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = png.message;
    png_image_free(&png);
    return path + ": broken PNG: " + message;
  }
  *image = std::move(out);
  return "";
}

std::string WritePng(const std::string& path, const Image& image) {
  png_image png;
  memset(&png, 0, sizeof(png));
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = image.format == PixelFormat::kRgba8888 ? PNG_FORMAT_RGBA
               : image.format == PixelFormat::kRgb888 ? PNG_FORMAT_RGB
                                                      : PNG_FORMAT_GRAY;
  if (!png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(), 0, nullptr)) {
    return path + ": cannot write the PNG: " + png.message;
  }
  return "";
}

// The next header token of a PNM file, skipping whitespace and # comments. -1 at a bad token.
int64_t ReadPnmNumber(FILE* f) {
  int c = fgetc(f);
  for (;;) {
    while (c != EOF && isspace(c)) c = fgetc(f);
    if (c != '#') break;
    while (c != EOF && c != '\n') c = fgetc(f);
  }
  if (c == EOF || !isdigit(c)) return -1;
  int64_t value = 0;
  while (c != EOF && isdigit(c)) {
    value = value * 10 + (c - '0');
    if (value > (int64_t{1} << 31)) return -1;
    c = fgetc(f);
  }
  // Exactly one whitespace byte ends the header's last number; it was consumed above.
  if (c != EOF && !isspace(c)) return -1;
  return value;
}

std::string ReadPnm(const std::string& path, FILE* f, char kind, Image* image) {
  int64_t width = ReadPnmNumber(f);
  int64_t height = ReadPnmNumber(f);
  int64_t maxval = ReadPnmNumber(f);
  if (width < 0 || height < 0 || maxval < 0) return path + ": broken PPM/PGM header";
  std::string why = CheckSize(path, width, height);
  if (!why.empty()) return why;
  if (maxval < 1 || maxval > 255) {
    return path + ": only 8-bit PPM/PGM is supported (maxval " + std::to_string(maxval) + ")";
  }
  Image out(static_cast<int32_t>(width), static_cast<int32_t>(height),
            kind == '6' ? PixelFormat::kRgb888 : PixelFormat::kY8);
  if (fread(out.pixels.data(), 1, out.pixels.size(), f) != out.pixels.size()) {
    return path + ": the file ends before its " + std::to_string(width) + "x" +
           std::to_string(height) + " pixels do";
  }
  if (maxval != 255) {
    for (uint8_t& v : out.pixels) {
      v = static_cast<uint8_t>(std::min<int64_t>(maxval, v) * 255 / maxval);
    }
  }
  *image = std::move(out);
  return "";
}

std::string WritePnm(const std::string& path, const Image& image, bool gray) {
  Image converted = ConvertImage(image, gray ? PixelFormat::kY8 : PixelFormat::kRgb888);
  File f(fopen(path.c_str(), "wb"));
  if (f == nullptr) return path + ": cannot create: " + strerror(errno);
  fprintf(f.get(), "P%c\n%d %d\n255\n", gray ? '5' : '6', converted.width, converted.height);
  if (fwrite(converted.pixels.data(), 1, converted.pixels.size(), f.get()) !=
          converted.pixels.size() ||
      fflush(f.get()) != 0) {
    return path + ": cannot write: " + strerror(errno);
  }
  if (fclose(f.release()) != 0) return path + ": cannot write: " + strerror(errno);
  return "";
}

}  // namespace

std::string ReadImageFile(const std::string& path, Image* image) {
  File f(fopen(path.c_str(), "rb"));
  if (f == nullptr) return path + ": cannot open: " + strerror(errno);
  unsigned char magic[8] = {};
  size_t n = fread(magic, 1, sizeof(magic), f.get());
  if (n == sizeof(magic) && png_sig_cmp(magic, 0, sizeof(magic)) == 0) {
    f.reset();
    return ReadPng(path, image);
  }
  if (n >= 3 && magic[0] == 'P' && (magic[1] == '5' || magic[1] == '6') && isspace(magic[2])) {
    if (fseek(f.get(), 2, SEEK_SET) != 0) return path + ": cannot read: " + strerror(errno);
    return ReadPnm(path, f.get(), static_cast<char>(magic[1]), image);
  }
  return path + ": not a PNG, binary PPM (P6) or binary PGM (P5) file";
}

std::string WriteImageFile(const std::string& path, const Image& image) {
  std::string lower = Lower(path);
  if (EndsWith(lower, ".png")) return WritePng(path, image);
  if (EndsWith(lower, ".ppm")) return WritePnm(path, image, false);
  if (EndsWith(lower, ".pgm")) return WritePnm(path, image, true);
  return path + ": unknown image type (use a .png, .ppm or .pgm name)";
}

}  // namespace offlinealgo_ref
