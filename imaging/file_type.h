// The image file types the library reads and writes, by name and by file name. Pure functions:
// no state, no lock, any thread.
#pragma once

#include <string>

namespace imaging {

enum class FileType { kPng, kJpeg, kPpm, kPgm };

// "png", "jpeg", "ppm", "pgm".
const char* FileTypeName(FileType type);
// "PNG", "JPEG", "PPM", "PGM": the type as messages name it.
const char* FileTypeLabel(FileType type);
// Accepts the names above and "jpg", in any case; false otherwise.
bool ParseFileType(const std::string& name, FileType* type);
// The type a file name's extension asks for (.png, .jpg/.jpeg, .ppm, .pgm, any case).
bool FileTypeFromName(const std::string& path, FileType* type);

}  // namespace imaging
