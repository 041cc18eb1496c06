// JPEG (baseline and progressive, 8-bit grey or colour) through libjpeg-turbo.
//
// Reading is strict: what the decoder would otherwise only warn about (a file cut short, a
// broken marker or segment, entropy data that does not decode) is an error, so a damaged file
// never passes as a picture with a grey tail. Warnings that leave the pixels alone (an unknown
// JFIF revision, a bad ICC marker) are not. JPEG has no checksum: a changed bit inside the
// entropy-coded data can decode to a wrong block with no sign of it.
//
// Colour decodes to RGB and grey to Y8; either goes straight into an RGB or RGBA destination
// (grey is replicated, alpha opaque), and colour into a grey one through ConvertRow's luma.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "imaging/codec.h"
#include "imaging/image.h"

namespace imaging {

// True when data starts with a JPEG's SOI marker.
bool IsJpeg(const uint8_t* data, size_t size);

// The header facts of the JPEG in data. Empty on success, else what is wrong.
std::string ReadJpegInfo(const uint8_t* data, size_t size, ImageInfo* info);

// Decodes the JPEG into out, which has the image's size and any format. Empty on success.
std::string DecodeJpeg(const uint8_t* data, size_t size, const ImageView& out);

struct JpegWriteOptions {
  int quality = 90;  // 1..100
  // Threads that encode stripes at once; 0 is one per CPU.
  int threads = 0;
};

// Encodes image as a baseline JPEG with 2x2 chroma subsampling: RGB or RGBA as colour (alpha
// is dropped), Y8 as one grey component. Frames of a megapixel and more are encoded in
// stripes on several threads, joined by restart markers. Empty on success.
std::string EncodeJpeg(const ConstImageView& image, const JpegWriteOptions& options,
                       std::string* bytes);

}  // namespace imaging
