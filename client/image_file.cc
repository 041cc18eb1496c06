/*
 * Moves images between files and memory: a whole file is loaded, recognised by its first bytes and
 * decoded into an Image, or an Image is encoded into a byte string that is then written out.
 * Failures travel as strings, where an empty one means success. libpng and libjpeg report fatal
 * errors through callbacks that longjmp, so their encoders and decoders come in pairs: an outer
 * function owns what must survive the jump, and an inner one calls setjmp. Dimensions are checked
 * before pixel memory is allocated, and the caller's Image changes after a complete decode.
 */
#include "client/image_file.h"

#include <errno.h>
#include <fcntl.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace offlinealgo_ref {
namespace {

// Compressed files of more than this are refused before they are read whole: a 100 MP PNG of
// noise stays well below it.
constexpr size_t kMaxFileBytes = size_t{2} << 30;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Shown(const std::string& path) { return path == "-" ? "stdin" : path; }

// The sides arrive as 64-bit numbers, so a huge value in a header is judged as it stands, before
// the decoders narrow it to int32_t. Zero is refused along with negatives. Both sides are bounded
// before they are multiplied, which keeps the product within range.
std::string CheckSize(const std::string& path, int64_t width, int64_t height) {
  if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) {
    return path + ": image size " + std::to_string(width) + "x" + std::to_string(height) +
           " is not supported (1.." + std::to_string(kMaxDimension) + " a side)";
  }
  if (width * height > kDefaultMaxPixels) {
    return path + ": image size " + std::to_string(width) + "x" + std::to_string(height) +
           " is not supported (at most " + std::to_string(kDefaultMaxPixels) + " pixels)";
  }
  return "";
}

// The whole file (or stdin) in memory.
std::string Slurp(const std::string& path, std::vector<uint8_t>* bytes) {
  // stdin is duplicated so that close(fd) below serves both cases and leaves descriptor 0 open.
  // The duplicate shares its file offset, so reading "-" again goes on from where the first read
  // stopped.
  int fd = path == "-" ? dup(STDIN_FILENO) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Shown(path) + ": cannot open: " + strerror(errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    std::string why = Shown(path) + ": cannot stat: " + strerror(errno);
    close(fd);
    return why;
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    return Shown(path) + ": is a directory, not an image file";
  }
  bytes->clear();
  // A pipe has no useful st_size, so its limit rests on the running total in the loop. The
  // reservation spares repeated regrowth but does not fix the length: reading goes on until read
  // returns 0.
  if (S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
      close(fd);
      return Shown(path) + ": the file is larger than " + std::to_string(kMaxFileBytes >> 20) +
             " MiB";
    }
    bytes->reserve(static_cast<size_t>(st.st_size));
  }
  uint8_t chunk[1 << 16];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string why = Shown(path) + ": cannot read: " + strerror(errno);
      close(fd);
      return why;
    }
    if (n == 0) break;
    // Covers input of unknown size and a file that grows after fstat. Testing before the insert
    // keeps bytes within kMaxFileBytes.
    if (bytes->size() + static_cast<size_t>(n) > kMaxFileBytes) {
      close(fd);
      return Shown(path) + ": more than " + std::to_string(kMaxFileBytes >> 20) + " MiB";
    }
    bytes->insert(bytes->end(), chunk, chunk + n);
  }
  close(fd);
  return "";
}

// ---- PNG ----

struct PngSource {
  const uint8_t* data;
  size_t size;
  size_t at;
};

// libpng expects exactly length bytes or no return at all. With a size of 10 and at = 8, a request
// for 4 finds 2 left and goes to png_error, which ends in PngError. Since at never passes size,
// the subtraction cannot wrap.
void PngRead(png_structp png, png_bytep out, png_size_t length) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (src->size - src->at < length) png_error(png, "the file ends early");
  memcpy(out, src->data + src->at, length);
  src->at += length;
}

// libpng requires that this handler not return. The text goes into DecodeState::why, which lies in
// the outer function's frame and so outlasts the jump.
void PngError(png_structp png, png_const_charp message) {
  auto* why = static_cast<std::string*>(png_get_error_ptr(png));
  *why = message;
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// What the decoders fill in lives in their caller's frame: locals changed between setjmp and
// longjmp would be indeterminate afterwards.
struct DecodeState {
  std::string why;
  Image out;
  // One pointer per image row, into out when decoding and into the given image when encoding.
  // Those pixels must not move until libpng is done with them.
  std::vector<png_bytep> rows;
  PngSource src;
};

std::string DecodePngInto(const std::string& path, DecodeState* state);

std::string DecodePng(const std::string& path, const std::vector<uint8_t>& bytes, Image* image) {
  DecodeState state;
  state.src = PngSource{bytes.data(), bytes.size(), 0};
  std::string why = DecodePngInto(path, &state);
  if (why.empty()) *image = std::move(state.out);
  return why;
}

std::string DecodePngInto(const std::string& path, DecodeState* state) {
  std::string& why = state->why;
  Image& out = state->out;
  std::vector<png_bytep>& rows = state->rows;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &why, PngError, PngWarning);
  if (png == nullptr) return Shown(path) + ": out of memory";
  png_infop info = png_create_info_struct(png);
  PngSource& src = state->src;
  // A null info struct comes back without a jump, while later libpng errors arrive here through
  // PngError; both share this cleanup. When no message was stored, why is still empty.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Shown(path) + ": broken PNG: " + (why.empty() ? "out of memory" : why);
  }
  png_set_read_fn(png, &src, PngRead);
  png_read_info(png, info);
  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  std::string size = CheckSize(Shown(path), width, height);
  if (!size.empty()) {
    png_destroy_read_struct(&png, &info, nullptr);
    return size;
  }
  int color = png_get_color_type(png, info);
  int depth = png_get_bit_depth(png, info);
  // A tRNS chunk counts as alpha, since it gives transparency to files whose colour type has no
  // alpha channel. The palette type carries the colour bit, so palette files become RGB or RGBA.
  bool alpha = (color & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS);
  bool colour = (color & PNG_COLOR_MASK_COLOR) != 0;
  // These calls only register conversions, so they must precede png_read_update_info. They lead to
  // 8-bit samples in one of three layouts: 1-bit grey becomes Y8, a palette with tRNS becomes
  // RGBA, and so does 16-bit grey with alpha, by way of png_set_gray_to_rgb.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  // Scaled with rounding (0x8080 becomes 128), not read through a gamma curve.
  if (depth == 16) png_set_scale_16(png);
  PixelFormat format = PixelFormat::kY8;
  if (alpha) {
    if (!colour) png_set_gray_to_rgb(png);
    format = PixelFormat::kRgba8888;
  } else if (colour) {
    format = PixelFormat::kRgb888;
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // libpng will write this many bytes through each row pointer, so the length must match the Image
  // exactly: 640 RGBA pixels have to give 2560 bytes.
  if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * BytesPerPixel(format)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Shown(path) + ": unsupported PNG layout";
  }
  out = Image(static_cast<int32_t>(width), static_cast<int32_t>(height), format);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = out.at(0, static_cast<int32_t>(y));
  // An interlaced file fills its rows over several passes, so the pointers to the whole picture
  // are needed at once. png_read_end then reads up to the end chunk, so a file cut just after its
  // pixels still fails.
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return "";
}

void PngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// Nothing is buffered here, but the callback is still needed: given null, libpng may fall back to
// its stdio flush, which takes the io pointer for a FILE*, and here that is a std::string.
void PngFlush(png_structp) {}

std::string EncodePngInto(const Image& image, int level, std::string* bytes, DecodeState* state);

std::string EncodePng(const Image& image, int level, std::string* bytes) {
  DecodeState state;
  state.rows.resize(static_cast<size_t>(image.height));
  return EncodePngInto(image, level, bytes, &state);
}

std::string EncodePngInto(const Image& image, int level, std::string* bytes, DecodeState* state) {
  std::string& why = state->why;
  std::vector<png_bytep>& rows = state->rows;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &why, PngError, PngWarning);
  if (png == nullptr) return "out of memory";
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return why.empty() ? "out of memory" : why;
  }
  png_set_write_fn(png, bytes, PngWrite, PngFlush);
  int color = image.format == PixelFormat::kRgba8888 ? PNG_COLOR_TYPE_RGBA
              : image.format == PixelFormat::kRgb888 ? PNG_COLOR_TYPE_RGB
                                                     : PNG_COLOR_TYPE_GRAY;
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), 8, color, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, level);
  // Trying every filter on every row costs more than it saves at the fast levels; "sub" alone
  // keeps most of the gain on photos.
  if (level <= 3)
    png_set_filter(png, PNG_FILTER_TYPE_BASE, level == 0 ? PNG_FILTER_NONE : PNG_FILTER_SUB);
  png_write_info(png, info);
  for (int32_t y = 0; y < image.height; ++y) {
    rows[static_cast<size_t>(y)] = const_cast<png_bytep>(image.at(0, y));
  }
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return "";
}

// ---- JPEG ----

struct JpegError {
  // Must stay the first member: cinfo->err points at mgr, and JpegFail casts that pointer back to
  // the whole JpegError.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces the default error_exit, which prints the message and ends the process. libjpeg does not
// expect a return, so control jumps to the setjmp of the inner function that is running.
void JpegFail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

void JpegQuiet(j_common_ptr, int) {}

std::string DecodeJpegInto(const std::string& path, const std::vector<uint8_t>& bytes,
                           Image* image);

std::string DecodeJpeg(const std::string& path, const std::vector<uint8_t>& bytes, Image* image) {
  Image out;
  std::string why = DecodeJpegInto(path, bytes, &out);
  if (why.empty()) *image = std::move(out);
  return why;
}

std::string DecodeJpegInto(const std::string& path, const std::vector<uint8_t>& bytes,
                           Image* image) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  err.mgr.emit_message = JpegQuiet;
  err.message[0] = '\0';
  Image& out = *image;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return Shown(path) + ": broken JPEG: " + err.message;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  std::string size = CheckSize(Shown(path), cinfo.image_width, cinfo.image_height);
  if (!size.empty()) {
    jpeg_destroy_decompress(&cinfo);
    return size;
  }
  PixelFormat format = PixelFormat::kRgb888;
  // The output colour space must be set after jpeg_read_header, which fills in defaults, and
  // before jpeg_start_decompress, which fixes the conversion. CMYK and YCCK are turned away
  // because libjpeg has no conversion from them to RGB.
  if (cinfo.jpeg_color_space == JCS_GRAYSCALE) {
    cinfo.out_color_space = JCS_GRAYSCALE;
    format = PixelFormat::kY8;
  } else if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    jpeg_destroy_decompress(&cinfo);
    return Shown(path) + ": CMYK JPEGs are not supported";
  } else {
    cinfo.out_color_space = JCS_RGB;
  }
  jpeg_start_decompress(&cinfo);
  out = Image(static_cast<int32_t>(cinfo.output_width), static_cast<int32_t>(cinfo.output_height),
              format);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.at(0, static_cast<int32_t>(cinfo.output_scanline));
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return "";
}

struct JpegOutput {
  // Starting as null makes jpeg_mem_dest allocate the buffer itself. It uses malloc, so EncodeJpeg
  // has to release the memory with free, not delete.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
};

std::string EncodeJpegInto(const Image& image, int quality, JpegOutput* output);

std::string EncodeJpeg(const Image& image, int quality, std::string* bytes) {
  JpegOutput output;
  std::string why = EncodeJpegInto(image, quality, &output);
  if (why.empty()) bytes->assign(reinterpret_cast<const char*>(output.buffer), output.size);
  free(output.buffer);
  return why;
}

std::string EncodeJpegInto(const Image& image, int quality, JpegOutput* output) {
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  err.mgr.emit_message = JpegQuiet;
  err.message[0] = '\0';
  unsigned char*& buffer = output->buffer;
  unsigned long& size = output->size;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return err.message;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  switch (image.format) {
    case PixelFormat::kRgba8888:
      cinfo.input_components = 4;
      cinfo.in_color_space = JCS_EXT_RGBA;  // libjpeg-turbo: alpha is skipped
      break;
    case PixelFormat::kRgb888:
      cinfo.input_components = 3;
      cinfo.in_color_space = JCS_RGB;
      break;
    case PixelFormat::kY8:
      cinfo.input_components = 1;
      cinfo.in_color_space = JCS_GRAYSCALE;
      break;
  }
  // The defaults depend on in_color_space, so the switch must run first; they also set a quality
  // of their own, so jpeg_set_quality must follow.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.at(0, static_cast<int32_t>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return "";
}

// ---- PNM ----

// The next header token of a PNM file, skipping whitespace and # comments. -1 at a bad token.
int64_t ReadPnmNumber(const std::vector<uint8_t>& bytes, size_t* at) {
  auto next = [&]() -> int { return *at < bytes.size() ? bytes[(*at)++] : EOF; };
  int c = next();
  // Loops because blanks and further comments may follow a comment. From "\n# note\n640 480" the
  // first call returns 640 and leaves *at on the 4 of 480.
  for (;;) {
    while (c != EOF && isspace(c)) c = next();
    if (c != '#') break;
    while (c != EOF && c != '\n') c = next();
  }
  if (c == EOF || !isdigit(c)) return -1;
  int64_t value = 0;
  while (c != EOF && isdigit(c)) {
    value = value * 10 + (c - '0');
    // Checked after each digit, so value is at most 2^31 before the next multiplication and
    // int64_t cannot overflow, however long the number is.
    if (value > (int64_t{1} << 31)) return -1;
    c = next();
  }
  // Exactly one whitespace byte ends the header's last number; it was consumed above.
  if (c != EOF && !isspace(c)) return -1;
  return value;
}

std::string DecodePnm(const std::string& path, const std::vector<uint8_t>& bytes, char kind,
                      Image* image) {
  // Starts behind the two magic bytes. The three reads share this position and must keep their
  // order; afterwards it stands on the first pixel byte.
  size_t at = 2;
  int64_t width = ReadPnmNumber(bytes, &at);
  int64_t height = ReadPnmNumber(bytes, &at);
  int64_t maxval = ReadPnmNumber(bytes, &at);
  if (width < 0 || height < 0 || maxval < 0) return Shown(path) + ": broken PPM/PGM header";
  std::string why = CheckSize(Shown(path), width, height);
  if (!why.empty()) return why;
  if (maxval < 1 || maxval > 255) {
    return Shown(path) + ": only 8-bit PPM/PGM is supported (maxval " + std::to_string(maxval) +
           ")";
  }
  Image out(static_cast<int32_t>(width), static_cast<int32_t>(height),
            kind == '6' ? PixelFormat::kRgb888 : PixelFormat::kY8);
  if (bytes.size() < at || bytes.size() - at < out.pixels.size()) {
    return Shown(path) + ": the file ends before its " + std::to_string(width) + "x" +
           std::to_string(height) + " pixels do";
  }
  memcpy(out.pixels.data(), bytes.data() + at, out.pixels.size());
  if (maxval != 255) {
    for (uint8_t& v : out.pixels) {
      // Stretches 0..maxval to 0..255, rounding down: with maxval 100, a sample of 50 becomes
      // 12750 / 100 = 127. A sample above maxval is cut to it first, or the result would pass 255
      // and wrap.
      v = static_cast<uint8_t>(std::min<int64_t>(maxval, v) * 255 / maxval);
    }
  }
  *image = std::move(out);
  return "";
}

void EncodePnm(const Image& image, bool gray, std::string* bytes) {
  Image converted = ConvertImage(image, gray ? PixelFormat::kY8 : PixelFormat::kRgb888);
  *bytes = std::string("P") + (gray ? '5' : '6') + "\n" + std::to_string(converted.width) + " " +
           std::to_string(converted.height) + "\n255\n";
  bytes->append(reinterpret_cast<const char*>(converted.pixels.data()), converted.pixels.size());
}

std::string WriteAll(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  // write may accept only part of the data, so the loop resumes at the first unwritten byte. A
  // return of 0 becomes EIO, as repeating it might never end.
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return strerror(n < 0 ? errno : EIO);
    data += n;
    left -= static_cast<size_t>(n);
  }
  return "";
}

}  // namespace

const char* FileTypeName(FileType type) {
  switch (type) {
    case FileType::kPng:
      return "png";
    case FileType::kJpeg:
      return "jpeg";
    case FileType::kPpm:
      return "ppm";
    case FileType::kPgm:
      return "pgm";
  }
  return "png";
}

bool ParseFileType(const std::string& name, FileType* type) {
  std::string lower = Lower(name);
  if (lower == "jpg") lower = "jpeg";
  for (FileType t : {FileType::kPng, FileType::kJpeg, FileType::kPpm, FileType::kPgm}) {
    if (lower == FileTypeName(t)) {
      *type = t;
      return true;
    }
  }
  return false;
}

bool FileTypeFromName(const std::string& path, FileType* type) {
  std::string lower = Lower(path);
  size_t dot = lower.rfind('.');
  // A dot ahead of a slash belongs to a directory, so "shots.png/frame" has no type; neither has
  // "-".
  if (dot == std::string::npos || lower.find('/', dot) != std::string::npos) return false;
  return ParseFileType(lower.substr(dot + 1), type);
}

std::string ReadImageFile(const std::string& path, Image* image, FileType* type) {
  std::vector<uint8_t> bytes;
  std::string why = Slurp(path, &bytes);
  if (!why.empty()) return why;
  FileType found;
  // The contents decide, not the name: a JPEG called x.png is decoded as JPEG. Length is tested
  // before the bytes are looked at, so an empty file reaches the last branch.
  if (bytes.size() >= 8 && png_sig_cmp(bytes.data(), 0, 8) == 0) {
    found = FileType::kPng;
    why = DecodePng(path, bytes, image);
  } else if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    found = FileType::kJpeg;
    why = DecodeJpeg(path, bytes, image);
  } else if (bytes.size() >= 3 && bytes[0] == 'P' && (bytes[1] == '5' || bytes[1] == '6') &&
             isspace(bytes[2])) {
    found = bytes[1] == '6' ? FileType::kPpm : FileType::kPgm;
    why = DecodePnm(path, bytes, static_cast<char>(bytes[1]), image);
  } else {
    return Shown(path) + ": not a PNG, JPEG, binary PPM (P6) or binary PGM (P5) file";
  }
  if (why.empty() && type != nullptr) *type = found;
  return why;
}

std::string WriteImageFile(const std::string& path, const Image& image, FileType type,
                           const WriteOptions& options) {
  const std::string shown = path == "-" ? "stdout" : path;
  std::string bytes;
  std::string why;
  // Encoding finishes in memory before the output is opened, so a failed encode leaves an existing
  // file untouched. Out-of-range levels and qualities are clamped, not refused.
  switch (type) {
    case FileType::kPng:
      why = EncodePng(image, std::clamp(options.png_level, 0, 9), &bytes);
      break;
    case FileType::kJpeg:
      why = EncodeJpeg(image, std::clamp(options.jpeg_quality, 1, 100), &bytes);
      break;
    case FileType::kPpm:
    case FileType::kPgm:
      EncodePnm(image, type == FileType::kPgm, &bytes);
      break;
  }
  if (!why.empty()) return shown + ": cannot encode the " + FileTypeName(type) + ": " + why;
  if (path == "-") {
    why = WriteAll(STDOUT_FILENO, bytes);
    return why.empty() ? "" : shown + ": cannot write: " + why;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return shown + ": cannot create: " + strerror(errno);
  why = WriteAll(fd, bytes);
  // close can report a write error that the system had held back, so its result counts too, but an
  // earlier reason from WriteAll is kept.
  if (close(fd) != 0 && why.empty()) why = strerror(errno);
  if (!why.empty()) {
    unlink(path.c_str());
    return shown + ": cannot write: " + why;
  }
  return "";
}

std::string WriteImageFile(const std::string& path, const Image& image,
                           const WriteOptions& options) {
  FileType type;
  // "-" has no extension and is refused here; for stdout, call the overload that takes a type.
  if (!FileTypeFromName(path, &type)) {
    return path + ": unknown image type (use a .png, .jpg, .ppm or .pgm name)";
  }
  return WriteImageFile(path, image, type, options);
}

}  // namespace offlinealgo_ref
