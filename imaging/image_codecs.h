// The three codecs (png_codec.h, jpeg_codec.h, pnm_codec.h) behind one face: an image file's
// bytes in memory recognised by their first bytes, decoded, and encoded as a chosen type. No
// files and no file names here (image_file.h adds both): a reason says what is wrong with the
// bytes. No state, no lock: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "imaging/codec.h"
#include "imaging/file_type.h"
#include "imaging/image.h"

namespace imaging {

struct WriteOptions {
  // zlib level 0..9. Camera frames are large and noisy; level 1 (a fast deflate, rows
  // filtered by their average neighbour) writes many times faster than the usual 6 for files
  // a few percent larger.
  int png_level = 1;
  int jpeg_quality = 90;  // 1..100
  // Threads a PNG or JPEG is encoded on; 0 is one per CPU.
  int threads = 0;
};

// The type of the image file in data, recognised by its first bytes, and its header facts.
// False when the bytes are none of the types; else *why is empty, or the codec's reason why
// the header cannot be read.
bool InspectImage(const uint8_t* data, size_t size, FileType* type, ImageInfo* info,
                  std::string* why);

// Decodes the `type` file in data into out (of the header's size, any format: converted by
// ConvertRow's rules). Empty on success, else the codec's reason; out may then hold part of
// the picture.
std::string DecodeImage(FileType type, const uint8_t* data, size_t size, const ImageView& out);

// Encodes image as `type`: PNG in the image's own format, JPEG as RGB or grey (alpha is
// dropped), PPM as RGB, PGM as grey. Empty on success, else the codec's reason.
std::string EncodeImage(const ConstImageView& image, FileType type, const WriteOptions& options,
                        std::string* bytes);

}  // namespace imaging
