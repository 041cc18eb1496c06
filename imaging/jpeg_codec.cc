#include "imaging/jpeg_codec.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace imaging {
namespace {

// Rows handed to the library per call: fewer calls, and the upsampler fills several at once.
constexpr int kRowsPerCall = 16;

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void Fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

// Level -1 is a warning: the library found damage and would go on with made-up data.
void Warn(j_common_ptr cinfo, int level) {
  if (level != -1) return;  // trace messages
  switch (cinfo->err->msg_code) {
    case JWRN_JFIF_MAJOR:
    case JWRN_BOGUS_ICC:
      return;  // metadata only; the pixels are whole
    default:
      Fail(cinfo);
  }
}

void InitError(JpegError* err, j_common_ptr cinfo) {
  cinfo->err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = Fail;
  err->mgr.emit_message = Warn;
  err->message[0] = '\0';
}

// What the decoder fills in lives in its caller's frame (see setjmp's rules on locals).
struct DecodeState {
  jpeg_decompress_struct cinfo;
  JpegError err;
  std::vector<uint8_t> rows;  // decoded rows, where the destination's format differs
  ImageInfo info;
};

std::string Message(const JpegError& err) {
  std::string text = err.message;
  if (!text.empty()) text[0] = static_cast<char>(tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string ReadHeader(DecodeState* s, const uint8_t* data, size_t size) {
  jpeg_mem_src(&s->cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&s->cinfo, TRUE);
  std::string why = CheckFrameSize(s->cinfo.image_width, s->cinfo.image_height);
  if (!why.empty()) return why;
  switch (s->cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      s->info.format = PixelFormat::kY8;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      return "CMYK JPEGs are not supported";
    default:
      s->info.format = PixelFormat::kRgb888;
      break;
  }
  s->info.width = static_cast<int32_t>(s->cinfo.image_width);
  s->info.height = static_cast<int32_t>(s->cinfo.image_height);
  s->info.bits = s->cinfo.data_precision;
  return "";
}

std::string Decode(DecodeState* s, const uint8_t* data, size_t size, const ImageView* out) {
  jpeg_decompress_struct& cinfo = s->cinfo;
  std::string why = ReadHeader(s, data, size);
  if (!why.empty() || out == nullptr) return why;
  if (out->width != s->info.width || out->height != s->info.height) {
    return "the destination is not the image's size";
  }
  // Straight into the destination where the library's conversion is ours exactly; colour to
  // grey goes through ConvertRow, whose luma is the one the service uses.
  bool direct = true;
  switch (out->format) {
    case PixelFormat::kRgba8888:
      cinfo.out_color_space = JCS_EXT_RGBA;
      break;
    case PixelFormat::kRgb888:
      cinfo.out_color_space = JCS_RGB;
      break;
    case PixelFormat::kY8:
      direct = s->info.format == PixelFormat::kY8;
      cinfo.out_color_space = direct ? JCS_GRAYSCALE : JCS_RGB;
      break;
  }
  jpeg_start_decompress(&cinfo);
  const size_t native_row =
      static_cast<size_t>(cinfo.output_width) * static_cast<size_t>(cinfo.output_components);
  if (!direct) s->rows.resize(native_row * kRowsPerCall);
  JSAMPROW rows[kRowsPerCall];
  while (cinfo.output_scanline < cinfo.output_height) {
    const int32_t y = static_cast<int32_t>(cinfo.output_scanline);
    const int n = std::min<int>(kRowsPerCall, out->height - y);
    for (int i = 0; i < n; ++i) {
      rows[i] = direct ? out->row(y + i) : s->rows.data() + static_cast<size_t>(i) * native_row;
    }
    const int got = static_cast<int>(jpeg_read_scanlines(&cinfo, rows, static_cast<JDIMENSION>(n)));
    if (!direct) {
      for (int i = 0; i < got; ++i) {
        ConvertRow(rows[i], s->info.format, out->row(y + i), out->format,
                   static_cast<size_t>(out->width));
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  return "";
}

std::string Run(const uint8_t* data, size_t size, const ImageView* out, ImageInfo* info) {
  DecodeState s;
  InitError(&s.err, reinterpret_cast<j_common_ptr>(&s.cinfo));
  if (setjmp(s.err.jump)) {
    jpeg_destroy_decompress(&s.cinfo);
    return Message(s.err);
  }
  jpeg_create_decompress(&s.cinfo);
  std::string why = Decode(&s, data, size, out);
  jpeg_destroy_decompress(&s.cinfo);
  if (why.empty() && info != nullptr) *info = s.info;
  return why;
}

struct EncodeState {
  jpeg_compress_struct cinfo;
  JpegError err;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
};

void Encode(EncodeState* s, const ConstImageView& image, int quality, unsigned restart_interval) {
  jpeg_compress_struct& cinfo = s->cinfo;
  jpeg_mem_dest(&cinfo, &s->buffer, &s->size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  switch (image.format) {
    case PixelFormat::kRgba8888:
      cinfo.input_components = 4;
      cinfo.in_color_space = JCS_EXT_RGBA;  // alpha is skipped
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
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);
  cinfo.restart_interval = restart_interval;
  jpeg_start_compress(&cinfo, TRUE);
  JSAMPROW rows[kRowsPerCall];
  while (cinfo.next_scanline < cinfo.image_height) {
    const int32_t y = static_cast<int32_t>(cinfo.next_scanline);
    const int n = std::min<int>(kRowsPerCall, image.height - y);
    for (int i = 0; i < n; ++i) rows[i] = const_cast<JSAMPROW>(image.row(y + i));
    jpeg_write_scanlines(&cinfo, rows, static_cast<JDIMENSION>(n));
  }
  jpeg_finish_compress(&cinfo);
}

// One whole JPEG of image into *bytes.
std::string EncodeOne(const ConstImageView& image, int quality, unsigned restart_interval,
                      std::string* bytes) {
  EncodeState s;
  InitError(&s.err, reinterpret_cast<j_common_ptr>(&s.cinfo));
  if (setjmp(s.err.jump)) {
    jpeg_destroy_compress(&s.cinfo);
    free(s.buffer);
    return Message(s.err);
  }
  jpeg_create_compress(&s.cinfo);
  Encode(&s, image, quality, restart_interval);
  jpeg_destroy_compress(&s.cinfo);
  bytes->assign(reinterpret_cast<const char*>(s.buffer), s.size);
  free(s.buffer);
  return "";
}

// Where a JPEG written by EncodeOne has its SOF height field and its entropy-coded data (from
// the end of the SOS segment to the EOI marker). False if the layout is not that.
bool FindParts(const std::string& jpeg, size_t* sof_height, size_t* scan_begin) {
  const auto* p = reinterpret_cast<const uint8_t*>(jpeg.data());
  const size_t n = jpeg.size();
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
  size_t at = 2;
  *sof_height = 0;
  while (at + 4 <= n && p[at] == 0xFF) {
    const uint8_t marker = p[at + 1];
    const size_t length = static_cast<size_t>(p[at + 2]) << 8 | p[at + 3];
    if (length < 2 || at + 2 + length > n) return false;
    if (marker == 0xC0 || marker == 0xC1) *sof_height = at + 5;
    at += 2 + length;
    if (marker == 0xDA) {
      *scan_begin = at;
      return *sof_height != 0 && n >= at + 2 && p[n - 2] == 0xFF && p[n - 1] == 0xD9;
    }
  }
  return false;
}

}  // namespace

bool IsJpeg(const uint8_t* data, size_t size) {
  return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

std::string ReadJpegInfo(const uint8_t* data, size_t size, ImageInfo* info) {
  return Run(data, size, nullptr, info);
}

std::string DecodeJpeg(const uint8_t* data, size_t size, const ImageView& out) {
  return Run(data, size, &out, nullptr);
}

std::string EncodeJpeg(const ConstImageView& image, const JpegWriteOptions& options,
                       std::string* bytes) {
  // Stripes of whole MCU rows are encoded on threads of their own and laid end to end with
  // restart markers between them. A restart resets what the entropy coder carries from one
  // MCU to the next (the DC predictions, the bit buffer), so each stripe, encoded alone with
  // the same tables and this restart interval, is byte for byte the segment one encoder would
  // write there; decoders read restarts in every baseline JPEG. The pixels decode the same.
  const int mcu = image.format == PixelFormat::kY8 ? 8 : 16;  // the defaults' 2x2 chroma
  const int64_t mcus_per_row = (image.width + mcu - 1) / mcu;
  const int64_t mcu_rows = (image.height + mcu - 1) / mcu;
  const int threads = EncoderThreads(options.threads);
  const int64_t pixels = static_cast<int64_t>(image.width) * image.height;
  // A restart interval is 16 bits of MCUs; below about a megapixel threads gain nothing.
  const int64_t max_rows_per_stripe = 65535 / mcus_per_row;
  if (threads == 1 || mcu_rows < 2 || pixels < (int64_t{1} << 20) || max_rows_per_stripe < 1) {
    return EncodeOne(image, options.quality, 0, bytes);
  }
  const int64_t wanted = std::min<int64_t>(mcu_rows, 2 * static_cast<int64_t>(threads));
  const int64_t rows_per_stripe = std::min(max_rows_per_stripe, (mcu_rows + wanted - 1) / wanted);
  const int64_t stripe_count = (mcu_rows + rows_per_stripe - 1) / rows_per_stripe;
  const auto interval = static_cast<unsigned>(rows_per_stripe * mcus_per_row);
  std::vector<std::string> parts(static_cast<size_t>(stripe_count));
  std::vector<std::string> errors(parts.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < parts.size();) {
      const int32_t y0 = static_cast<int32_t>(static_cast<int64_t>(i) * rows_per_stripe * mcu);
      const int32_t y1 = std::min<int32_t>(
          image.height,
          static_cast<int32_t>((static_cast<int64_t>(i) + 1) * rows_per_stripe * mcu));
      ConstImageView stripe = image;
      stripe.data = image.row(y0);
      stripe.height = y1 - y0;
      errors[i] = EncodeOne(stripe, options.quality, interval, &parts[i]);
    }
  };
  std::vector<std::thread> pool;
  const size_t helpers = std::min<size_t>(static_cast<size_t>(threads), parts.size()) - 1;
  for (size_t t = 0; t < helpers; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  for (const std::string& why : errors) {
    if (!why.empty()) return why;
  }
  size_t sof_height = 0;
  size_t scan_begin = 0;
  if (!FindParts(parts[0], &sof_height, &scan_begin)) return "unexpected encoder output";
  std::string out = parts[0].substr(0, scan_begin);
  out[sof_height] = static_cast<char>(image.height >> 8);
  out[sof_height + 1] = static_cast<char>(image.height & 0xff);
  size_t total = out.size() + 2;
  for (const std::string& part : parts) total += part.size();
  out.reserve(total);
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t height_at = 0;
    size_t begin = 0;
    if (!FindParts(parts[i], &height_at, &begin)) return "unexpected encoder output";
    if (i > 0) {
      out.push_back(static_cast<char>(0xFF));
      out.push_back(static_cast<char>(0xD0 + (i - 1) % 8));  // RST0..RST7 in turn
    }
    out.append(parts[i], begin, parts[i].size() - 2 - begin);
  }
  out.append("\xFF\xD9", 2);
  *bytes = std::move(out);
  return "";
}

}  // namespace imaging
