// PNG: reading every bit depth and colour type, writing 8-bit grey, RGB and RGBA.
//
// Reading checks the whole file: every chunk's CRC (ancillary chunks too), the zlib stream's
// checksum and length against the image's size, chunk order, and the IEND chunk at the end, so
// a cut or damaged file is an error, never a picture with a grey or garbage tail. The common
// layouts of photographs (8 or 16 bits, grey, grey+alpha, RGB or RGBA, not interlaced, no
// tRNS) are inflated with a fast deflate and unfiltered row by row straight into the
// destination; the rest (palettes, 1/2/4-bit grey, tRNS, Adam7 interlacing) go through
// libpng. 16-bit samples become 8 bits by v * 255 / 65535, rounded.
//
// Writing filters rows and compresses stripes of the image independently on several threads;
// the stripes join into the one zlib stream PNG wants (each but the last ends on a byte
// boundary with a sync flush, and the Adler-32 checksums are combined).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "imaging/codec.h"
#include "imaging/image.h"

namespace imaging {

// True when data starts with the PNG signature.
bool IsPng(const uint8_t* data, size_t size);

// The header facts of a PNG held in data. Empty on success, else what is wrong.
std::string ReadPngInfo(const uint8_t* data, size_t size, ImageInfo* info);

// Decodes the PNG into out, which has the image's size and any format. Empty on success.
std::string DecodePng(const uint8_t* data, size_t size, const ImageView& out);

struct PngWriteOptions {
  // zlib levels 0..9: 0 stores, 1 and 2 use a fast deflate (several times faster than zlib's
  // level 1 for files of about its size), 3..9 zlib's own levels.
  int level = 1;
  // Threads that compress stripes at once; 0 is one per CPU.
  int threads = 0;
  // Uncompressed bytes in one stripe (each starts without the previous one's history, which
  // costs well under 1% at this size). 0 is the default of 2 MiB.
  size_t stripe_bytes = 0;
};

// Encodes image (8-bit grey, RGB or RGBA) as a PNG into *bytes. Empty on success.
std::string EncodePng(const ConstImageView& image, const PngWriteOptions& options,
                      std::string* bytes);

}  // namespace imaging
