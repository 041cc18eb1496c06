// Image files: PNG, JPEG, binary PPM (P6) and PGM (P5), read whole (file_io.h) and decoded or
// encoded by their codecs (image_codecs.h). "-" names stdin (reading) or stdout (writing).
//
// Every message is one line that names the file. A damaged file (cut short, a bad checksum, a
// broken header or compressed stream) is "FILE: broken TYPE: what is wrong"; something the
// codecs do not handle says "not supported". No state, no lock: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/codec.h"
#include "imaging/file_type.h"
#include "imaging/image.h"
#include "imaging/image_codecs.h"

namespace imaging {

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

}  // namespace imaging
