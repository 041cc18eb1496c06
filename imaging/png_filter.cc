/*
 * Turns filtered PNG rows back into pixels and pixels into filtered rows, one row per call. Both
 * directions share the same predictors and work modulo 256, so unfiltering restores exactly the
 * bytes that were filtered. Unfiltering predicts from bytes it has just restored, which makes rows
 * depend on the row above and, for most filters, pixels on the one to their left; rows must
 * therefore be undone from top to bottom. Paeth, the costliest to undo, has an SSE2 path for the
 * wider pixels and a scalar one for the rest. The adaptive filter tries each type on a row and
 * keeps the cheapest.
 */
#include "imaging/png_filter.h"

#include <string.h>

#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace imaging {
namespace {

// floor((a + b) / 2) without widening, so the loops vectorize on bytes.
inline uint8_t Half(uint8_t a, uint8_t b) { return static_cast<uint8_t>((a & b) + ((a ^ b) >> 1)); }

// Picks whichever of left (a), above (b) and upper left (c) is nearest to a + b - c. The distances
// simplify: to a it is b - c, to b it is a - c, to c their sum. With a = 100, b = 120, c = 110
// they are 10, 10 and 0, so c wins. Ties go to a, then b; the reader and writer must agree on that
// order.
inline uint8_t PaethPredictor(int a, int b, int c) {
  const int p = b - c;
  const int q = a - c;
  const int pa = std::abs(p);
  const int pb = std::abs(q);
  const int pc = std::abs(p + q);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

void UnfilterPaethScalar(const uint8_t* in, const uint8_t* prev, uint8_t* out, size_t n,
                         size_t bpp) {
  // The first pixel has no left neighbours, so a and c are zero and the predictor comes out as b.
  for (size_t i = 0; i < bpp && i < n; ++i) out[i] = static_cast<uint8_t>(in[i] + prev[i]);
  for (size_t i = bpp; i < n; ++i) {
    out[i] = static_cast<uint8_t>(in[i] + PaethPredictor(out[i - bpp], prev[i], prev[i - bpp]));
  }
}

#if defined(__SSE2__)
// Paeth runs pixel after pixel (each needs the one to its left), so it is bound by the length
// of that chain: one pixel's channels side by side in 16-bit lanes keeps it short, three times
// faster than bytes one by one.
// The bytes of one pixel, gathered in a register: byte stores to the stack and a wide load of
// them would stall on store forwarding in the middle of the chain.
template <size_t kBpp>
inline uint64_t PixelBits(const uint8_t* p) {
  uint32_t lo = 0;
  uint16_t hi = 0;
  uint64_t all = 0;
  // Each case reads exactly kBpp bytes, so the last pixel of a row is not read past its end. kBpp
  // is a constant, so the switch costs nothing at run time.
  switch (kBpp) {
    case 3:
      memcpy(&hi, p, 2);
      return hi | static_cast<uint64_t>(p[2]) << 16;
    case 4:
      memcpy(&lo, p, 4);
      return lo;
    case 6:
      memcpy(&lo, p, 4);
      memcpy(&hi, p + 4, 2);
      return lo | static_cast<uint64_t>(hi) << 32;
    default:
      memcpy(&all, p, 8);
      return all;
  }
}

template <size_t kBpp>
inline __m128i LoadPixel(const uint8_t* p) {
  // Widened to 16 bits because the differences reach 255 either way and their sum 510, which bytes
  // cannot hold.
  return _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(PixelBits<kBpp>(p))),
                           _mm_setzero_si128());
}

template <size_t kBpp>
inline void StorePixel(uint8_t* p, __m128i v) {
  // The pack saturates, so the lanes must already be within 0..255; the caller's mask sees to
  // that.
  const uint64_t bits = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(v, v)));
  const uint32_t lo = static_cast<uint32_t>(bits);
  const uint16_t pair = static_cast<uint16_t>(bits);
  const uint16_t high_pair = static_cast<uint16_t>(bits >> 32);
  switch (kBpp) {
    case 3:
      memcpy(p, &pair, 2);
      p[2] = static_cast<uint8_t>(bits >> 16);
      return;
    case 4:
      memcpy(p, &lo, 4);
      return;
    case 6:
      memcpy(p, &lo, 4);
      memcpy(p + 4, &high_pair, 2);
      return;
    default:
      memcpy(p, &bits, 8);
      return;
  }
}

inline __m128i Abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

template <size_t kBpp>
void UnfilterPaethSse2(const uint8_t* in, const uint8_t* prev, uint8_t* out, size_t n) {
  // Keeps the sum modulo 256, as the scalar cast to a byte does: 200 + 100 becomes 44.
  const __m128i mask = _mm_set1_epi16(0xff);
  __m128i a = _mm_setzero_si128();
  __m128i c = _mm_setzero_si128();
  for (size_t i = 0; i + kBpp <= n; i += kBpp) {
    const __m128i b = LoadPixel<kBpp>(prev + i);
    const __m128i x = LoadPixel<kBpp>(in + i);
    const __m128i p = _mm_sub_epi16(b, c);
    const __m128i q = _mm_sub_epi16(a, c);
    const __m128i pa = Abs16(p);
    const __m128i pb = Abs16(q);
    const __m128i pc = Abs16(_mm_add_epi16(p, q));
    // Branch-free form of PaethPredictor's choice: the comparisons are its conditions negated, so
    // ties still go to a, then b. A true lane is all ones and selects through and/andnot.
    const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i take_c = _mm_cmpgt_epi16(pb, pc);
    const __m128i b_or_c = _mm_or_si128(_mm_and_si128(take_c, c), _mm_andnot_si128(take_c, b));
    const __m128i pred = _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a));
    a = _mm_and_si128(_mm_add_epi16(x, pred), mask);
    StorePixel<kBpp>(out + i, a);
    // The pixel above becomes the upper-left one of the next step, and a already holds the pixel
    // just restored, so neither is loaded again.
    c = b;
  }
}
#endif

void UnfilterPaeth(const uint8_t* in, const uint8_t* prev, uint8_t* out, size_t n, int bpp) {
#if defined(__SSE2__)
  // Rows hold whole pixels, so n is a multiple of bpp.
  switch (bpp) {
    case 3:
      return UnfilterPaethSse2<3>(in, prev, out, n);
    case 4:
      return UnfilterPaethSse2<4>(in, prev, out, n);
    case 6:
      return UnfilterPaethSse2<6>(in, prev, out, n);
    case 8:
      return UnfilterPaethSse2<8>(in, prev, out, n);
    default:
      break;
  }
#endif
  UnfilterPaethScalar(in, prev, out, n, static_cast<size_t>(bpp));
}

}  // namespace

bool UnfilterPngRow(uint8_t type, const uint8_t* in, const uint8_t* prev, uint8_t* out, size_t n,
                    int bpp) {
  const size_t b = static_cast<size_t>(bpp);
  // Bytes of the first pixel, which have no left neighbour; capped at n so a shorter row is not
  // overrun.
  const size_t head = b < n ? b : n;
  switch (type) {
    case kPngFilterNone:
      memcpy(out, in, n);
      return true;
    case kPngFilterSub:
      memcpy(out, in, head);
      // Reads out, not in: the left pixel must already be restored, so this loop has to run
      // forwards.
      for (size_t i = b; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] + out[i - b]);
      return true;
    case kPngFilterUp:
      if (prev == nullptr) {
        memcpy(out, in, n);
      } else {
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] + prev[i]);
      }
      return true;
    case kPngFilterAverage:
      if (prev == nullptr) {
        memcpy(out, in, head);
        for (size_t i = b; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] + (out[i - b] >> 1));
      } else {
        for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(in[i] + (prev[i] >> 1));
        // The sum is halved before it is wrapped to a byte. For 5 and 8, Half gives (5 & 8) + ((5
        // ^ 8) >> 1) = 0 + 6 = 6.
        for (size_t i = b; i < n; ++i)
          out[i] = static_cast<uint8_t>(in[i] + Half(out[i - b], prev[i]));
      }
      return true;
    case kPngFilterPaeth:
      if (prev == nullptr) {  // b and c are zero: the predictor is the left pixel
        return UnfilterPngRow(kPngFilterSub, in, nullptr, out, n, bpp);
      }
      UnfilterPaeth(in, prev, out, n, bpp);
      return true;
    default:
      return false;
  }
}

void FilterPngRow(uint8_t type, const uint8_t* row, const uint8_t* prev, uint8_t* out, size_t n,
                  int bpp) {
  const size_t b = static_cast<size_t>(bpp);
  const size_t head = b < n ? b : n;
  switch (type) {
    case kPngFilterSub:
      memcpy(out, row, head);
      // Predicts from the unfiltered row, not from out, so unlike the reverse direction no byte
      // waits for the one before it.
      for (size_t i = b; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - b]);
      return;
    case kPngFilterUp:
      // Without a row above, the prediction is zero and the row goes out unchanged through the
      // copy at the end.
      if (prev == nullptr) break;
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - prev[i]);
      return;
    case kPngFilterAverage:
      if (prev == nullptr) {
        memcpy(out, row, head);
        for (size_t i = b; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - (row[i - b] >> 1));
      } else {
        for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - (prev[i] >> 1));
        for (size_t i = b; i < n; ++i)
          out[i] = static_cast<uint8_t>(row[i] - Half(row[i - b], prev[i]));
      }
      return;
    case kPngFilterPaeth:
      if (prev == nullptr) return FilterPngRow(kPngFilterSub, row, nullptr, out, n, bpp);
      // No pixel to the left: a and c are zero and the predictor is the one above.
      for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - prev[i]);
      for (size_t i = b; i < n; ++i) {
        out[i] = static_cast<uint8_t>(row[i] - PaethPredictor(row[i - b], prev[i], prev[i - b]));
      }
      return;
    default:
      break;
  }
  memcpy(out, row, n);
}

uint8_t FilterPngRowAdaptive(const uint8_t* row, const uint8_t* prev, uint8_t* out,
                             uint8_t* scratch, size_t n, int bpp) {
  auto cost = [n](const uint8_t* bytes) {
    uint64_t sum = 0;
    // Counts each byte as a signed difference, so 255 costs 1 (it stands for -1) and 128 costs the
    // most.
    for (size_t i = 0; i < n; ++i) sum += bytes[i] < 128 ? bytes[i] : 256u - bytes[i];
    return sum;
  };
  uint8_t best = kPngFilterNone;
  uint64_t best_cost = cost(row);
  memcpy(out, row, n);
  for (uint8_t type = kPngFilterSub; type <= kPngFilterPaeth; ++type) {
    FilterPngRow(type, row, prev, scratch, n, bpp);
    const uint64_t c = cost(scratch);
    // Strictly less, so a tie keeps the lower type. On the first row Up equals None and Paeth
    // equals Sub, so neither of the later ones is chosen.
    if (c < best_cost) {
      best_cost = c;
      best = type;
      memcpy(out, scratch, n);
    }
  }
  return best;
}

}  // namespace imaging
