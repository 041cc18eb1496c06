// Binary PPM (P6, colour) and PGM (P5, grey) with 8-bit samples: maxval 1..255, scaled to 0..255.
// No checksum: a cut file is an error, a changed sample is not visible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "imaging/codec.h"
#include "imaging/image.h"

namespace imaging {

// True when data starts like a binary PPM or PGM ("P6" or "P5" and a space).
bool IsPnm(const uint8_t* data, size_t size);

// The header facts. Empty on success, else what is wrong.
std::string ReadPnmInfo(const uint8_t* data, size_t size, ImageInfo* info);

// Decodes into out, which has the image's size and any format. Empty on success.
std::string DecodePnm(const uint8_t* data, size_t size, const ImageView& out);

// A PGM of the image as grey (luma) when gray, else a PPM as RGB (alpha dropped).
void EncodePnm(const ConstImageView& image, bool gray, std::string* bytes);

}  // namespace imaging
