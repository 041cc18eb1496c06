// PNG writing (png_codec.h): stripes filtered and compressed on several threads, joined into
// one zlib stream.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "imaging/png_codec.h"
#include "imaging/png_filter.h"

namespace imaging {
namespace {

// Used when options.stripe_bytes is 0. It counts filtered bytes, each row's filter byte included:
// at 1920 RGB pixels a row takes 5761 bytes, so a stripe holds 364 rows.
constexpr size_t kDefaultStripeBytes = size_t{2} << 20;

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void AppendBe32(std::string* out, uint32_t v) {
  uint8_t b[4];
  PutBe32(b, v);
  out->append(reinterpret_cast<const char*>(b), 4);
}

// One chunk of the pieces given, its CRC over the type and all of them.
void AppendChunk(std::string* out, const char* type,
                 std::initializer_list<std::pair<const void*, size_t>> pieces) {
  size_t length = 0;
  for (const auto& piece : pieces) length += piece.second;
  AppendBe32(out, static_cast<uint32_t>(length));
  // Marks the type bytes, past the length field: the CRC covers the type and the data, while the
  // length counts the data alone.
  const size_t start = out->size();
  out->append(type, 4);
  for (const auto& piece : pieces) out->append(static_cast<const char*>(piece.first), piece.second);
  AppendBe32(out,
             crc32_gzip_refl(0, reinterpret_cast<const uint8_t*>(out->data() + start), 4 + length));
}

// Raw deflate of one stripe: all but the last end with a sync flush (an empty stored block
// that leaves the stream byte-aligned), so the stripes can be laid end to end.
class StripeCompressor {
 public:
  virtual ~StripeCompressor() = default;
  virtual bool Compress(const uint8_t* in, size_t n, bool last, std::string* out) = 0;
};

// Levels 1 and 2, through ISA-L. The work buffer is sized by level and kept between stripes, so an
// instance must serve one thread at a time.
class FastCompressor : public StripeCompressor {
 public:
  explicit FastCompressor(int level)
      : level_(level), buffer_(level == 1 ? ISAL_DEF_LVL1_DEFAULT : ISAL_DEF_LVL2_DEFAULT) {}

  bool Compress(const uint8_t* in, size_t n, bool last, std::string* out) override {
    isal_zstream s;
    // Resets the stream to its defaults, so the level, its buffer and the flush mode have to be
    // set after it.
    isal_deflate_init(&s);
    s.level = static_cast<uint32_t>(level_);
    s.level_buf = buffer_.data();
    s.level_buf_size = static_cast<uint32_t>(buffer_.size());
    s.end_of_stream = last ? 1 : 0;
    s.flush = last ? NO_FLUSH : SYNC_FLUSH;
    s.next_in = const_cast<uint8_t*>(in);
    s.avail_in = static_cast<uint32_t>(n);
    // A first guess that is usually enough; the loop below doubles it as needed. 1000 bytes of
    // input get 5221 of output.
    out->resize(n + n / 8 + 4096);
    size_t done = 0;
    for (;;) {
      // Growing the string may move its storage, so the output pointer is rebuilt from done on
      // every pass.
      s.next_out = reinterpret_cast<uint8_t*>(&(*out)[done]);
      s.avail_out = static_cast<uint32_t>(out->size() - done);
      if (isal_deflate(&s) != COMP_OK) return false;
      done = out->size() - s.avail_out;
      // Consumed input alone does not end a stripe: a full output buffer may mean that compressed
      // bytes or the flush marker are still held inside the stream.
      const bool finished =
          last ? s.internal_state.state == ZSTATE_END : s.avail_in == 0 && s.avail_out > 0;
      if (finished) break;
      out->resize(out->size() * 2);
    }
    out->resize(done);
    return true;
  }

 private:
  const int level_;
  std::vector<uint8_t> buffer_;
};

class ZlibCompressor : public StripeCompressor {
 public:
  explicit ZlibCompressor(int level) : level_(level) {}

  bool Compress(const uint8_t* in, size_t n, bool last, std::string* out) override {
    z_stream z{};
    // Negative window bits give raw deflate with a 32 KiB window. EncodePng writes the zlib header
    // and checksum itself, once for all stripes.
    if (deflateInit2(&z, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // Room for the whole stripe in one deflate call, since there is no loop to grow it here; the
    // extra bytes leave slack for the sync flush.
    out->resize(deflateBound(&z, n) + 16);
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = reinterpret_cast<Bytef*>(&(*out)[0]);
    z.avail_out = static_cast<uInt>(out->size());
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool ok = last ? rc == Z_STREAM_END : rc == Z_OK && z.avail_in == 0;
    out->resize(z.total_out);
    deflateEnd(&z);
    return ok;
  }

 private:
  const int level_;
};

// Levels 0 and 3 to 9 go to zlib. The filter choice in EncodePng splits elsewhere: level 3 uses
// zlib but still takes the average filter.
std::unique_ptr<StripeCompressor> MakeCompressor(int level) {
  if (level == 1 || level == 2) return std::make_unique<FastCompressor>(level);
  return std::make_unique<ZlibCompressor>(level);
}

// Rows [y0, y1) and their results. One worker fills a stripe, and the calling thread reads it only
// after the joins, so it needs no lock. filtered_bytes is kept because combining Adler-32 sums
// needs the length of each part.
struct Stripe {
  int32_t y0 = 0;
  int32_t y1 = 0;
  std::string deflated;
  uint32_t adler = 1;
  size_t filtered_bytes = 0;
  bool ok = false;
};

}  // namespace

// Returns an empty string on success, else what went wrong; *bytes is assigned only on success.
// Workers filter, checksum and compress the stripes in whatever order they finish, then the
// calling thread writes the chunks in row order.
std::string EncodePng(const ConstImageView& image, const PngWriteOptions& options,
                      std::string* bytes) {
  const int level = std::clamp(options.level, 0, 9);
  const int bpp = BytesPerPixel(image.format);
  const size_t row_bytes = static_cast<size_t>(image.width) * static_cast<size_t>(bpp);
  // A stripe's chunk must stay far below PNG's 2^31 limit on a chunk's length.
  const size_t stripe_bytes = std::min<size_t>(
      options.stripe_bytes == 0 ? kDefaultStripeBytes : options.stripe_bytes, size_t{256} << 20);
  // The added byte is the row's filter type. A row larger than a stripe still gets a stripe of its
  // own, as the count is at least 1.
  const int32_t rows_per_stripe =
      static_cast<int32_t>(std::clamp<size_t>(stripe_bytes / (row_bytes + 1), 1, 1 << 30));
  std::vector<Stripe> stripes;
  for (int32_t y = 0; y < image.height; y += rows_per_stripe) {
    Stripe s;
    s.y0 = y;
    s.y1 = std::min(image.height, y + rows_per_stripe);
    stripes.push_back(std::move(s));
  }
  // Level 0 stores the rows as they are; the fast levels take one cheap filter that suits
  // photographs (average: nearly Paeth's size at a fraction of its cost both ways); zlib's
  // levels pick a filter per row.
  auto filter_rows = [&](const Stripe& s, uint8_t* out, uint8_t* scratch) {
    for (int32_t y = s.y0; y < s.y1; ++y) {
      const uint8_t* row = image.row(y);
      // Taken from the source image, not from filtered output, so a stripe's first row can use the
      // last row of the stripe above without waiting for another thread.
      const uint8_t* prev = y > 0 ? image.row(y - 1) : nullptr;
      uint8_t* dst = out + static_cast<size_t>(y - s.y0) * (row_bytes + 1);
      if (level == 0) {
        dst[0] = kPngFilterNone;
        memcpy(dst + 1, row, row_bytes);
      } else if (level <= 3) {
        dst[0] = kPngFilterAverage;
        FilterPngRow(kPngFilterAverage, row, prev, dst + 1, row_bytes, bpp);
      } else {
        dst[0] = FilterPngRowAdaptive(row, prev, dst + 1, scratch, row_bytes, bpp);
      }
    }
  };
  // Relaxed order is enough: the counter only gives each worker a different index, and the joins
  // make the results visible.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    std::unique_ptr<StripeCompressor> compressor = MakeCompressor(level);
    std::vector<uint8_t> filtered;
    std::vector<uint8_t> scratch(row_bytes);
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < stripes.size();) {
      Stripe& s = stripes[i];
      s.filtered_bytes = static_cast<size_t>(s.y1 - s.y0) * (row_bytes + 1);
      filtered.resize(s.filtered_bytes);
      filter_rows(s, filtered.data(), scratch.data());
      // Adler-32 is taken over the filtered bytes before compression. Each stripe starts afresh
      // from 1, as adler32_combine expects.
      s.adler = isal_adler32(1, filtered.data(), s.filtered_bytes);
      s.ok = compressor->Compress(filtered.data(), s.filtered_bytes, i + 1 == stripes.size(),
                                  &s.deflated);
    }
  };
  // The calling thread is one of the workers, so the pool gets one thread fewer, and a single
  // stripe starts none.
  const size_t threads =
      std::min(stripes.size(), static_cast<size_t>(EncoderThreads(options.threads)));
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();

  std::string out;
  size_t deflated = 0;
  for (const Stripe& s : stripes) {
    if (!s.ok) return "the compressor failed";
    deflated += s.deflated.size();
  }
  // 12 bytes a chunk for length, type and CRC; 128 covers the signature, IHDR, IEND and the zlib
  // header and checksum, 51 bytes in all.
  out.reserve(deflated + stripes.size() * 12 + 128);
  static const uint8_t kSignature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
  out.append(reinterpret_cast<const char*>(kSignature), sizeof(kSignature));
  uint8_t ihdr[13];
  PutBe32(ihdr, static_cast<uint32_t>(image.width));
  PutBe32(ihdr + 4, static_cast<uint32_t>(image.height));
  ihdr[8] = 8;
  // PNG colour types: 6 is RGB with alpha, 2 is RGB, 0 is grey.
  ihdr[9] = image.format == PixelFormat::kRgba8888 ? 6
            : image.format == PixelFormat::kRgb888 ? 2
                                                   : 0;
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  AppendChunk(&out, "IHDR", {{ihdr, sizeof(ihdr)}});
  // The zlib header: 32 KiB window, no dictionary, the level hint, and the check bits.
  const uint8_t hint = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
  uint8_t zheader[2] = {0x78, static_cast<uint8_t>(hint << 6)};
  // The two bytes, read as a big-endian number, must be a multiple of 31. At level 6 the hint
  // gives 0x7880, which leaves 3, so 28 is added and the header is 0x789C.
  zheader[1] = static_cast<uint8_t>(zheader[1] + (31 - (zheader[0] * 256 + zheader[1]) % 31) % 31);
  uLong adler = 1;
  for (size_t i = 0; i < stripes.size(); ++i) {
    const Stripe& s = stripes[i];
    // The sums must be folded in stripe order, as Adler-32 depends on position. The trailer is
    // rebuilt on each pass, but only the last one, covering the whole image, is written.
    adler = adler32_combine(adler, s.adler, static_cast<z_off_t>(s.filtered_bytes));
    uint8_t trailer[4];
    PutBe32(trailer, static_cast<uint32_t>(adler));
    const bool first = i == 0;
    const bool last = i + 1 == stripes.size();
    // Decoders join the IDAT data into one zlib stream, so its header goes into the first chunk
    // and its checksum into the last; a lone stripe carries both.
    AppendChunk(&out, "IDAT",
                {{zheader, first ? sizeof(zheader) : 0},
                 {s.deflated.data(), s.deflated.size()},
                 {trailer, last ? sizeof(trailer) : 0}});
  }
  AppendChunk(&out, "IEND", {});
  *bytes = std::move(out);
  return "";
}

}  // namespace imaging
