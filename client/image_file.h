// Image files for the client: PNG, JPEG, binary PPM (P6) and PGM (P5), through the codecs of
// imaging/. "-" names stdin (reading) or stdout (writing). Files are read whole into memory
// and decoded from there, so stdin and a directory or a pipe given by mistake are handled like
// any file.
//
// Every message is one line that names the file. A damaged file (cut short, a bad checksum, a
// broken header or compressed stream) is "FILE: broken TYPE: what is wrong"; something the
// codecs do not handle says "not supported". No state, no lock: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/codec.h"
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
  // zlib level 0..9. Camera frames are large and noisy; level 1 (a fast deflate, rows
  // filtered by their average neighbour) writes many times faster than the usual 6 for files
  // a few percent larger.
  int png_level = 1;
  int jpeg_quality = 90;  // 1..100
  // Threads a PNG or JPEG is encoded on; 0 is one per CPU.
  int threads = 0;
};

// A file read whole, its type and header known, its pixels not decoded yet: the caller picks
// where they go (a buffer it maps, say) before DecodeImageFile.
struct ImageSource {
  std::string path;  // as given; "-" is stdin
  FileType type = FileType::kPng;
  ImageInfo info;
  std::vector<uint8_t> bytes;
};

// Reads path and its header, recognised by its first bytes. Frames beyond the hard limits of
// image.h are refused. Empty on success, else a one-line reason naming the file.
std::string OpenImageFile(const std::string& path, ImageSource* source);

// Decodes the whole file into out (of info's size, any format: converted by ConvertRow's
// rules). Empty on success, else a one-line reason naming the file; out may then hold part of
// the picture.
std::string DecodeImageFile(const ImageSource& source, const ImageView& out);

// Reads a PNG, JPEG, PPM or PGM file in its own format: grey comes back as Y8, colour as RGB,
// anything with alpha as RGBA (PNGs of every bit depth and colour type: 16-bit samples are
// scaled to 8 bits, v * 255 / 65535 rounded; palettes and transparency expanded). *type (when
// not null) is the file's type. Empty on success, else a one-line reason naming the file.
std::string ReadImageFile(const std::string& path, Image* image, FileType* type = nullptr);

// Writes image as `type`: PNG in the image's own format, JPEG as RGB or grey (alpha is
// dropped), PPM as RGB, PGM as grey. Empty on success, else a one-line reason. A file that
// could not be written in full is removed.
std::string WriteImageFile(const std::string& path, const ConstImageView& image, FileType type,
                           const WriteOptions& options = WriteOptions());
std::string WriteImageFile(const std::string& path, const Image& image, FileType type,
                           const WriteOptions& options = WriteOptions());
// The same, with the type taken from the file name.
std::string WriteImageFile(const std::string& path, const Image& image,
                           const WriteOptions& options = WriteOptions());

}  // namespace offlinealgo_ref
