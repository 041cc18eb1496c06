// The five PNG row filters (none, sub, up, average, Paeth), both ways, on rows of bytes of
// `bpp` bytes a pixel (1..8). Pure functions: no state, no lock, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imaging {

enum PngFilter : uint8_t {
  kPngFilterNone = 0,
  kPngFilterSub = 1,
  kPngFilterUp = 2,
  kPngFilterAverage = 3,
  kPngFilterPaeth = 4,
};

// Undoes filter `type` on one row: `in` holds the n filtered bytes, `out` gets the pixels
// (out must not overlap in or prev). prev is the row above as unfiltered, or null for the
// first row (then it counts as zeros). False for a type that is no filter.
bool UnfilterPngRow(uint8_t type, const uint8_t* in, const uint8_t* prev, uint8_t* out, size_t n,
                    int bpp);

// Filters one row with `type` (out must not overlap row or prev; prev null for the first row).
void FilterPngRow(uint8_t type, const uint8_t* row, const uint8_t* prev, uint8_t* out, size_t n,
                  int bpp);

// Filters one row with whichever filter leaves the smallest sum of absolute byte values (the
// usual heuristic for photographs) and returns that filter. scratch holds n bytes.
uint8_t FilterPngRowAdaptive(const uint8_t* row, const uint8_t* prev, uint8_t* out,
                             uint8_t* scratch, size_t n, int bpp);

}  // namespace imaging
