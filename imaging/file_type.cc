/*
 * Maps image file types to names and back. A path's extension is cut out and given to the name
 * parser, which compares it with the names FileTypeName returns, so both directions share one
 * spelling.
 */
#include "imaging/file_type.h"

#include <cctype>

namespace imaging {
namespace {

std::string Lower(std::string text) {
  // tolower is undefined for negative values other than EOF, hence the unsigned char.
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

const char* FileTypeName(FileType type) {
  switch (type) {
    case FileType::kPng:
      return "png";
    case FileType::kJpeg:
      return "jpeg";
    case FileType::kPpm:
      return "ppm";
    case FileType::kPgm:
      return "pgm";
  }
  return "png";
}

const char* FileTypeLabel(FileType type) {
  switch (type) {
    case FileType::kPng:
      return "PNG";
    case FileType::kJpeg:
      return "JPEG";
    case FileType::kPpm:
      return "PPM";
    case FileType::kPgm:
      return "PGM";
  }
  return "image";
}

bool ParseFileType(const std::string& name, FileType* type) {
  std::string lower = Lower(name);
  if (lower == "jpg") lower = "jpeg";
  // A new type must be listed here too, or its name will not parse.
  for (FileType t : {FileType::kPng, FileType::kJpeg, FileType::kPpm, FileType::kPgm}) {
    if (lower == FileTypeName(t)) {
      *type = t;
      return true;
    }
  }
  return false;
}

bool FileTypeFromName(const std::string& path, FileType* type) {
  std::string lower = Lower(path);
  size_t dot = lower.rfind('.');
  // A dot before the last slash belongs to a directory: "a.d/img" has no extension.
  if (dot == std::string::npos || lower.find('/', dot) != std::string::npos) return false;
  return ParseFileType(lower.substr(dot + 1), type);
}

}  // namespace imaging
