/*
 * Routes image bytes to the PNG, JPEG or PNM codec. InspectImage finds the type from the bytes,
 * and that type then selects the decoder in DecodeImage; for EncodeImage the caller chooses it.
 * Failures travel as text, with an empty string for success.
 */
#include "imaging/image_codecs.h"

#include <algorithm>

#include "imaging/jpeg_codec.h"
#include "imaging/png_codec.h"
#include "imaging/pnm_codec.h"

namespace imaging {

bool InspectImage(const uint8_t* data, size_t size, FileType* type, ImageInfo* info,
                  std::string* why) {
  if (IsPng(data, size)) {
    *type = FileType::kPng;
    *why = ReadPngInfo(data, size, info);
  } else if (IsJpeg(data, size)) {
    *type = FileType::kJpeg;
    *why = ReadJpegInfo(data, size, info);
  } else if (IsPnm(data, size)) {
    *type = data[1] == '6' ? FileType::kPpm : FileType::kPgm;
    *why = ReadPnmInfo(data, size, info);
  } else {
    // No output has been written at this point, so the caller must not rely on *type, *info or
    // *why.
    return false;
  }
  return true;
}

std::string DecodeImage(FileType type, const uint8_t* data, size_t size, const ImageView& out) {
  switch (type) {
    case FileType::kPng:
      return DecodePng(data, size, out);
    case FileType::kJpeg:
      return DecodeJpeg(data, size, out);
    case FileType::kPpm:
    case FileType::kPgm:
      return DecodePnm(data, size, out);
  }
  return "unknown file type";
}

std::string EncodeImage(const ConstImageView& image, FileType type, const WriteOptions& options,
                        std::string* bytes) {
  switch (type) {
    case FileType::kPng: {
      PngWriteOptions png;
      // Out-of-range settings are pulled to the nearest limit rather than refused: level 12
      // becomes 9.
      png.level = std::clamp(options.png_level, 0, 9);
      png.threads = options.threads;
      return EncodePng(image, png, bytes);
    }
    case FileType::kJpeg: {
      JpegWriteOptions jpeg;
      jpeg.quality = std::clamp(options.jpeg_quality, 1, 100);
      jpeg.threads = options.threads;
      return EncodeJpeg(image, jpeg, bytes);
    }
    case FileType::kPpm:
    case FileType::kPgm:
      // The flag is true for PGM and false for PPM, so one encoder serves both.
      EncodePnm(image, type == FileType::kPgm, bytes);
      return "";
  }
  return "unknown file type";
}

}  // namespace imaging
