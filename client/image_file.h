// Image files for the client: PNG (through libpng), binary PPM (P6) and PGM (P5).
#pragma once

#include <string>

#include "imaging/image.h"

namespace offlinealgo_ref {

// Reads a PNG, PPM or PGM file, recognised by its first bytes. PNGs keep their kind: grey
// comes back as Y8, colour as RGB, anything with alpha as RGBA; PPM gives RGB, PGM gives Y8.
// Empty on success, else a one-line reason.
std::string ReadImageFile(const std::string& path, Image* image);

// Writes by the file name's extension: .png (in the image's own format), .ppm (as RGB) or
// .pgm (as grey). Empty on success, else a one-line reason.
std::string WriteImageFile(const std::string& path, const Image& image);

}  // namespace offlinealgo_ref
