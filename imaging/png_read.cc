// PNG reading (png_codec.h): the chunk walk and the fast path, with libpng for the rarer
// layouts.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <png.h>
#include <setjmp.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "imaging/png_codec.h"
#include "imaging/png_filter.h"

namespace imaging {
namespace {

constexpr uint8_t kSignature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
// Inflated bytes handed to the unfilter at a time: a few rows of a wide frame, in cache.
constexpr size_t kWindowBytes = size_t{256} << 10;

// IHDR's own colour type codes. Their bits carry meaning that FormatOf tests: 2 is colour, 4 is
// alpha.
enum ColorType { kGray = 0, kRgb = 2, kPalette = 3, kGrayAlpha = 4, kRgba = 6 };

uint32_t Be32(const uint8_t* p) {
  // PNG integers are big-endian. The casts keep a top byte of 128 or more from shifting into the
  // sign bit of an int.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A view of one chunk: data points into the caller's file bytes and is valid only as long as they
// are. type is NUL-terminated so it can go into messages.
struct Chunk {
  uint32_t length = 0;
  char type[5] = {};
  const uint8_t* data = nullptr;

  bool Is(const char* name) const { return memcmp(type, name, 4) == 0; }
  // Critical chunks (an upper-case first letter) must be understood to show the image.
  bool Critical() const { return (type[0] & 0x20) == 0; }
};

// The chunk at *at, its length and CRC checked; *at moves past it.
std::string NextChunk(const uint8_t* data, size_t size, size_t* at, Chunk* chunk) {
  // *at never passes size, because it only advances over a chunk that was found to fit, so the
  // subtractions below cannot wrap.
  if (*at == size) return "the file ends before its IEND chunk";
  if (size - *at < 8) return "the file ends inside a chunk header";
  const uint8_t* p = data + *at;
  const uint32_t length = Be32(p);
  for (int i = 0; i < 4; ++i) {
    const uint8_t c = p[4 + i];
    // Checked before the type is used in any message, so error texts hold only letters here.
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return "a chunk has a bad type";
    chunk->type[i] = static_cast<char>(c);
  }
  chunk->type[4] = '\0';
  if (length > 0x7fffffffu) return std::string("the ") + chunk->type + " chunk's length is bad";
  // The extra 4 bytes are the CRC after the data. The sum is done in 64 bits so that a huge length
  // cannot wrap and pass.
  if (size - *at - 8 < static_cast<uint64_t>(length) + 4) {
    return std::string("the file ends inside the ") + chunk->type + " chunk";
  }
  const uint32_t stored = Be32(p + 8 + length);
  // The CRC covers the type and the data but not the length field, hence the start at p + 4 and
  // the 4 extra bytes.
  if (crc32_gzip_refl(0, p + 4, static_cast<uint64_t>(length) + 4) != stored) {
    return std::string("CRC error in the ") + chunk->type + " chunk";
  }
  // Filled in only once the CRC matches. The step that follows is the data plus 12 bytes of
  // length, type and CRC: a 13-byte IHDR moves *at from 8 to 33.
  chunk->length = length;
  chunk->data = p + 8;
  *at += 12 + static_cast<size_t>(length);
  return "";
}

struct Header {
  uint32_t width = 0;
  uint32_t height = 0;
  int depth = 0;
  int color = 0;
  bool interlaced = false;
  bool trns = false;
  size_t first_idat = 0;  // offset of the first IDAT chunk
};

bool ValidDepth(int color, int depth) {
  switch (color) {
    case kGray:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case kPalette:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case kRgb:
    case kGrayAlpha:
    case kRgba:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

// The signature, IHDR and the chunks up to the first IDAT.
std::string ParseHeader(const uint8_t* data, size_t size, Header* h) {
  if (!IsPng(data, size)) return "not a PNG file";
  size_t at = sizeof(kSignature);
  Chunk chunk;
  std::string why = NextChunk(data, size, &at, &chunk);
  if (!why.empty()) return why;
  // The length is checked here because the fields up to d[12] are read without further tests.
  if (!chunk.Is("IHDR") || chunk.length != 13) return "the file does not start with an IHDR chunk";
  const uint8_t* d = chunk.data;
  h->width = Be32(d);
  h->height = Be32(d + 4);
  h->depth = d[8];
  h->color = d[9];
  // The upper limit lets width and height be cast to int32_t later without changing value.
  if (h->width == 0 || h->height == 0 || h->width > 0x7fffffffu || h->height > 0x7fffffffu) {
    return "the image size in IHDR is bad";
  }
  if (!ValidDepth(h->color, h->depth)) {
    return "bad colour type " + std::to_string(h->color) + " or bit depth " +
           std::to_string(h->depth) + " in IHDR";
  }
  if (d[10] != 0 || d[11] != 0 || d[12] > 1) {
    return "unknown compression, filter or interlace method in IHDR";
  }
  h->interlaced = d[12] == 1;
  why = CheckFrameSize(h->width, h->height);
  if (!why.empty()) return why;
  bool palette = false;
  for (;;) {
    // Remembers where the chunk begins, since NextChunk moves past it; the fast decoder starts its
    // own walk at the first IDAT.
    const size_t start = at;
    why = NextChunk(data, size, &at, &chunk);
    if (!why.empty()) return why;
    if (chunk.Is("IDAT")) {
      h->first_idat = start;
      break;
    }
    if (chunk.Is("IEND")) return "the file has no image data (no IDAT chunk)";
    if (chunk.Is("IHDR")) return "the file has a second IHDR chunk";
    if (chunk.Is("PLTE")) {
      palette = true;
    } else if (chunk.Is("tRNS")) {
      h->trns = true;
    } else if (chunk.Critical()) {
      // Ancillary chunks fall through and are skipped, though NextChunk has already checked their
      // CRC.
      return std::string("unknown critical chunk ") + chunk.type;
    }
  }
  if (h->color == kPalette && !palette) return "a palette image without a PLTE chunk";
  return "";
}

// The 8-bit format that holds everything the image has. Grey with alpha or tRNS becomes RGBA; a
// palette image without tRNS (type 3) has bit 2 set and becomes RGB.
PixelFormat FormatOf(const Header& h) {
  if ((h.color & 4) != 0 || h.trns) return PixelFormat::kRgba8888;
  return (h.color & 2) != 0 ? PixelFormat::kRgb888 : PixelFormat::kY8;
}

// Words for a negative isal_inflate result. Feed also passes ISAL_INVALID_BLOCK itself when the
// inflater stops making progress, which lands in the default.
std::string InflateError(int code) {
  switch (code) {
    case ISAL_INVALID_WRAPPER:
    case ISAL_UNSUPPORTED_METHOD:
      return "the image data has a bad zlib header";
    case ISAL_INCORRECT_CHECKSUM:
      return "the image data fails its Adler-32 checksum";
    case ISAL_NEED_DICT:
      return "the image data asks for a preset dictionary";
    default:
      return "the compressed image data is corrupt";
  }
}

// The common layouts: 8 or 16 bits, grey, grey+alpha, RGB, RGBA, not interlaced, no tRNS.
// The zlib stream is inflated a window at a time, each complete row unfiltered into the
// destination (or a row buffer when the format changes) as soon as it is there.
class FastDecoder {
 public:
  // The initialisers build on one another, so the members must stay declared in this order. 16-bit
  // RGBA gives 4 channels and 4 * 16 / 8 = 8 bytes a pixel. direct_ means the unfiltered bytes
  // already are the destination's format. The header is held by reference and must outlive the
  // decoder.
  FastDecoder(const Header& h, const ImageView& out)
      : h_(h),
        out_(out),
        channels_(h.color == kGray        ? 1
                  : h.color == kRgb       ? 3
                  : h.color == kGrayAlpha ? 2
                                          : 4),
        bpp_(channels_ * h.depth / 8),
        row_bytes_(static_cast<size_t>(h.width) * static_cast<size_t>(bpp_)),
        native_(channels_ == 1   ? PixelFormat::kY8
                : channels_ == 3 ? PixelFormat::kRgb888
                                 : PixelFormat::kRgba8888),
        direct_(h.depth == 8 && channels_ != 2 && native_ == out.format) {}

  std::string Run(const uint8_t* data, size_t size) {
    // Each row in the stream is preceded by its filter type byte.
    const size_t in_row = row_bytes_ + 1;
    // A whole number of rows, at least two, so a partial row left at the front always has room to
    // be completed. An 8-bit RGB row 4000 pixels wide takes 12001 bytes, so 21 rows fit.
    window_.resize(std::max<size_t>(2, kWindowBytes / in_row) * in_row);
    if (!direct_) {
      // Two buffers, because undoing a row needs the one above it intact.
      rows_[0].resize(row_bytes_);
      rows_[1].resize(row_bytes_);
      if (h_.depth == 16) samples_.resize(static_cast<size_t>(h_.width) * channels_);
      if (channels_ == 2) expanded_.resize(static_cast<size_t>(h_.width) * 4);
    }
    isal_inflate_init(&state_);
    // Has ISA-L parse the zlib header and check the Adler-32 trailer itself.
    state_.crc_flag = ISAL_ZLIB;
    size_t at = h_.first_idat;
    bool idat_done = false;
    for (;;) {
      Chunk chunk;
      std::string why = NextChunk(data, size, &at, &chunk);
      if (!why.empty()) return why;
      if (chunk.Is("IDAT")) {
        // A chunk of another type has come between, and the IDATs must follow one another
        // directly.
        if (idat_done) return "the IDAT chunks are not all together";
        why = Feed(chunk.data, chunk.length);
        if (!why.empty()) return why;
        continue;
      }
      idat_done = true;
      if (chunk.Is("IEND")) break;
      if (chunk.Critical()) return std::string("unexpected ") + chunk.type + " chunk after IDAT";
    }
    // Both tests are needed: every row can be there while the stream's end or its checksum is
    // still missing.
    if (y_ < h_.height || state_.block_state != ISAL_BLOCK_FINISH) {
      return "the image data ends early (row " + std::to_string(y_) + " of " +
             std::to_string(h_.height) + ")";
    }
    return "";
  }

 private:
  // Takes one IDAT's data. The chunks cut the zlib stream at arbitrary points, even inside a row,
  // so the inflate state and the partial row carry over from call to call.
  std::string Feed(const uint8_t* in, uint32_t length) {
    state_.next_in = const_cast<uint8_t*>(in);
    state_.avail_in = length;
    const size_t in_row = row_bytes_ + 1;
    while (state_.avail_in > 0 && state_.block_state != ISAL_BLOCK_FINISH) {
      const uint32_t before = state_.avail_in;
      if (y_ == h_.height) {
        // Every row is there: what is left may only close the stream.
        uint8_t spare[64];
        state_.next_out = spare;
        state_.avail_out = sizeof(spare);
        const int rc = isal_inflate(&state_);
        if (rc < 0) return InflateError(rc);
        // A single byte inflated past the last row is already too much.
        if (state_.avail_out != sizeof(spare)) return "there is more image data than the image";
        // Nothing consumed and nothing written would repeat forever, so it counts as corrupt.
        if (state_.avail_in == before && state_.block_state != ISAL_BLOCK_FINISH) {
          return InflateError(ISAL_INVALID_BLOCK);
        }
        continue;
      }
      state_.next_out = window_.data() + filled_;
      state_.avail_out = static_cast<uint32_t>(window_.size() - filled_);
      const uint32_t room = state_.avail_out;
      const int rc = isal_inflate(&state_);
      if (rc < 0) return InflateError(rc);
      if (state_.avail_in == before && state_.avail_out == room &&
          state_.block_state != ISAL_BLOCK_FINISH) {
        return InflateError(ISAL_INVALID_BLOCK);
      }
      filled_ = window_.size() - state_.avail_out;
      // Only complete rows are unfiltered. With 12001-byte rows and 30000 bytes filled, two rows
      // are used and 5998 bytes stay for the next round.
      const size_t rows = filled_ / in_row;
      if (rows > h_.height - y_) return "there is more image data than the image";
      for (size_t r = 0; r < rows; ++r) {
        std::string why = Row(window_.data() + r * in_row);
        if (!why.empty()) return why;
      }
      const size_t used = rows * in_row;
      if (y_ == h_.height && filled_ > used) return "there is more image data than the image";
      // The ranges may overlap, hence memmove. Moving the window does not disturb prev_, which
      // points at unfiltered rows elsewhere.
      memmove(window_.data(), window_.data() + used, filled_ - used);
      filled_ -= used;
    }
    if (state_.block_state == ISAL_BLOCK_FINISH) {
      // Also catches a further IDAT with data after the stream has finished, as the loop above
      // then does not run.
      if (state_.avail_in > 0) return "there is data after the end of the compressed image";
      if (y_ < h_.height) {
        return "the compressed image data ends at row " + std::to_string(y_) + " of " +
               std::to_string(h_.height);
      }
    }
    return "";
  }

  std::string Row(const uint8_t* filtered) {
    const int32_t y = static_cast<int32_t>(y_);
    // Buffers alternate by row parity, so the target is never the row prev_ points to.
    uint8_t* target = direct_ ? out_.row(y) : rows_[y_ & 1].data();
    if (!UnfilterPngRow(filtered[0], filtered + 1, prev_, target, row_bytes_, bpp_)) {
      return "row " + std::to_string(y_) + " has an unknown filter type " +
             std::to_string(filtered[0]);
    }
    // The row is kept as unfiltered file bytes, before any conversion to 8 bits, because the
    // filters predict from those. When direct_, prev_ points into the destination itself.
    prev_ = target;
    ++y_;
    if (direct_) return "";
    const size_t samples = static_cast<size_t>(h_.width) * static_cast<size_t>(channels_);
    const uint8_t* src = target;
    if (h_.depth == 16) {
      for (size_t i = 0; i < samples; ++i) {
        const uint32_t v = static_cast<uint32_t>(target[2 * i]) << 8 | target[2 * i + 1];
        // Adding 32767 rounds to the nearest: 128 gives 0 and 129 gives 1. The largest product,
        // 65535 * 255, fits easily in 32 bits.
        samples_[i] = static_cast<uint8_t>((v * 255 + 32767) / 65535);
      }
      src = samples_.data();
    }
    if (channels_ == 2) {
      for (size_t x = 0; x < h_.width; ++x) {
        // Grey is repeated into R, G and B and the alpha kept, to match native_, which is RGBA for
        // two channels.
        expanded_[4 * x] = expanded_[4 * x + 1] = expanded_[4 * x + 2] = src[2 * x];
        expanded_[4 * x + 3] = src[2 * x + 1];
      }
      src = expanded_.data();
    }
    ConvertRow(src, native_, out_.row(y), out_.format, h_.width);
    return "";
  }

  const Header& h_;
  const ImageView out_;
  const int channels_;
  const int bpp_;
  const size_t row_bytes_;
  const PixelFormat native_;
  const bool direct_;
  inflate_state state_;
  std::vector<uint8_t> window_;
  // Bytes waiting at the front of window_; less than one row once the complete rows are taken out.
  size_t filled_ = 0;
  std::vector<uint8_t> rows_[2];
  std::vector<uint8_t> samples_;
  std::vector<uint8_t> expanded_;
  // Null until the first row is done, which the filters take as a row of zeros.
  const uint8_t* prev_ = nullptr;
  // Rows finished so far, and so also the index of the next one.
  uint32_t y_ = 0;
};

// ---- libpng, for palettes, low bit depths, tRNS and interlacing ----

struct Source {
  const uint8_t* data;
  size_t size;
  size_t at;
};

void LibpngRead(png_structp png, png_bytep out, png_size_t length) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  // png_error does not return, so the copy below runs only when the bytes are there.
  if (src->size - src->at < length) png_error(png, "the file ends early");
  memcpy(out, src->data + src->at, length);
  src->at += length;
}

void LibpngError(png_structp png, png_const_charp message) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = message;
  // libpng requires an error handler not to return. The message was copied first, into a string
  // that outlives the jump.
  png_longjmp(png, 1);
}

// Warnings are about metadata (a profile, a text chunk); what damages pixels is an error.
void LibpngWarning(png_structp, png_const_charp) {}

// What the decoder fills in lives in the caller's frame: locals changed between setjmp and
// longjmp would be indeterminate afterwards.
struct LibpngState {
  std::string why;
  Image decoded;
  std::vector<png_bytep> rows;
  Source src;
};

std::string LibpngDecode(LibpngState* state, PixelFormat format) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &state->why, LibpngError, LibpngWarning);
  if (png == nullptr) return "out of memory";
  png_infop info = png_create_info_struct(png);
  // Every later libpng error comes back here through longjmp. png and info are set before setjmp
  // and not changed while a jump is still possible, so both are valid for the clean-up. An empty
  // why means info could not be allocated.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return state->why.empty() ? "out of memory" : state->why;
  }
  // A CRC error in any chunk is damage, and so is what libpng calls a benign error (too much
  // image data, say): neither may pass as a picture.
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_set_benign_errors(png, 0);
  png_set_read_fn(png, &state->src, LibpngRead);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  const bool colour = (color & PNG_COLOR_MASK_COLOR) != 0;
  // The transforms must all be requested before png_read_update_info, which works out the row
  // layout they lead to.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  // Scaled with rounding (0x8080 becomes 128), not read through a gamma curve.
  if (depth == 16) png_set_scale_16(png);
  // RGBA output needs three colour channels, so grey with alpha is widened here.
  if (format == PixelFormat::kRgba8888 && !colour) png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // libpng writes rows of its own computed length into the Image, so a length that differs from
  // the format's would overrun or leave gaps.
  if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * BytesPerPixel(format)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return "unsupported PNG layout";
  }
  state->decoded = Image(static_cast<int32_t>(width), static_cast<int32_t>(height), format);
  state->rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) {
    state->rows[y] = state->decoded.at(0, static_cast<int32_t>(y));
  }
  png_read_image(png, state->rows.data());
  // Reads the chunks after the image data through IEND, so damage there is an error as well.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return "";
}

}  // namespace

bool IsPng(const uint8_t* data, size_t size) {
  return size >= sizeof(kSignature) && memcmp(data, kSignature, sizeof(kSignature)) == 0;
}

// Walks the file only up to the first IDAT, so damage in the pixel data goes unnoticed here. bits
// is the file's own depth, such as 16, while format is the 8-bit one it decodes to.
std::string ReadPngInfo(const uint8_t* data, size_t size, ImageInfo* info) {
  Header h;
  std::string why = ParseHeader(data, size, &h);
  if (!why.empty()) return why;
  info->width = static_cast<int32_t>(h.width);
  info->height = static_cast<int32_t>(h.height);
  info->format = FormatOf(h);
  info->bits = h.depth;
  return "";
}

std::string DecodePng(const uint8_t* data, size_t size, const ImageView& out) {
  Header h;
  std::string why = ParseHeader(data, size, &h);
  if (!why.empty()) return why;
  // A negative width or height becomes a value above 0x7fffffff, which no parsed header has, so it
  // fails here too.
  if (static_cast<uint32_t>(out.width) != h.width ||
      static_cast<uint32_t>(out.height) != h.height) {
    return "the destination is not the image's size";
  }
  if (!h.interlaced && !h.trns && h.depth >= 8 && h.color != kPalette) {
    FastDecoder decoder(h, out);
    // Rows go out as they are decoded, so after an error the destination may hold the upper part
    // of the picture.
    return decoder.Run(data, size);
  }
  LibpngState state;
  // libpng parses the file again from the signature, hence offset 0.
  state.src = Source{data, size, 0};
  const PixelFormat native = FormatOf(h);
  why = LibpngDecode(&state, native);
  if (!why.empty()) return why;
  // Runs only after the whole file has decoded, so on this path an error leaves the destination
  // untouched.
  for (int32_t y = 0; y < out.height; ++y) {
    ConvertRow(state.decoded.at(0, y), native, out.row(y), out.format,
               static_cast<size_t>(out.width));
  }
  return "";
}

}  // namespace imaging
