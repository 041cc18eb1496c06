// Image files for the client: PNG (libpng), JPEG (libjpeg-turbo), binary PPM (P6) and PGM (P5).
// "-" names stdin (reading) or stdout (writing). Files are read whole into memory and decoded
// from there, so stdin and a directory or a pipe given by mistake are handled like any file.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/image.h"

namespace offlinealgo_ref {

enum class FileType { kPng, kJpeg, kPpm, kPgm };

// "png", "jpeg", "ppm", "pgm".
const char* FileTypeName(FileType type);
// Accepts the names above and "jpg"; false otherwise.
bool ParseFileType(const std::string& name, FileType* type);
// The type a file name's extension asks for (.png, .jpg/.jpeg, .ppm, .pgm, any case).
bool FileTypeFromName(const std::string& path, FileType* type);

struct WriteOptions {
  // zlib level 0..9. Camera frames are large and noisy; level 1 with one cheap filter
  // writes several times faster than the usual 6 for files a few percent larger.
  int png_level = 1;
  int jpeg_quality = 90;  // 1..100
};

// Reads a PNG, JPEG, PPM or PGM file, recognised by its first bytes. PNGs of every bit depth
// and colour type: 16-bit samples are scaled to 8 bits (v * 255 / 65535, rounded), palettes
// and transparency expanded. Grey comes back as Y8, colour as RGB, anything with alpha as
// RGBA; JPEG gives RGB or Y8, PPM RGB, PGM Y8. Frames beyond the hard limits of image.h are
// refused. Empty on success, else a one-line reason naming the file. *type (when not null)
// is the file's type.
std::string ReadImageFile(const std::string& path, Image* image, FileType* type = nullptr);

// Writes image as `type`: PNG in the image's own format, JPEG as RGB or grey (alpha is
// dropped), PPM as RGB, PGM as grey. Empty on success, else a one-line reason. A file that
// could not be written in full is removed.
std::string WriteImageFile(const std::string& path, const Image& image, FileType type,
                           const WriteOptions& options = WriteOptions());
// The same, with the type taken from the file name.
std::string WriteImageFile(const std::string& path, const Image& image,
                           const WriteOptions& options = WriteOptions());

}  // namespace offlinealgo_ref
