#include "imaging/image_file.h"

#include "imaging/file_io.h"

namespace imaging {
namespace {

// Compressed files of more than this are refused before they are read whole: a 100 MP PNG of
// noise stays well below it.
constexpr size_t kMaxFileBytes = size_t{2} << 30;

std::string Shown(const std::string& path) { return path == "-" ? "stdin" : path; }

// A codec's reason as the one line a user reads: what the codecs do not handle says so
// ("not supported"); anything else is damage to the file.
std::string Reason(const ImageSource& source, const std::string& why) {
  if (why.find("supported") != std::string::npos) return Shown(source.path) + ": " + why;
  return Shown(source.path) + ": broken " + FileTypeLabel(source.type) + ": " + why;
}

}  // namespace

std::string OpenImageFile(const std::string& path, ImageSource* source) {
  source->path = path;
  std::string why = ReadFileBytes(path, kMaxFileBytes, &source->bytes);
  if (!why.empty()) return why;
  if (!InspectImage(source->bytes.data(), source->bytes.size(), &source->type, &source->info,
                    &why)) {
    return Shown(path) + ": not a PNG, JPEG, binary PPM (P6) or binary PGM (P5) file";
  }
  return why.empty() ? "" : Reason(*source, why);
}

std::string DecodeImageFile(const ImageSource& source, const ImageView& out) {
  const std::string why = DecodeImage(source.type, source.bytes.data(), source.bytes.size(), out);
  return why.empty() ? "" : Reason(source, why);
}

std::string ReadImageFile(const std::string& path, Image* image, FileType* type) {
  ImageSource source;
  std::string why = OpenImageFile(path, &source);
  if (!why.empty()) return why;
  Image out(source.info.width, source.info.height, source.info.format);
  why = DecodeImageFile(source, ViewOf(&out));
  if (!why.empty()) return why;
  *image = std::move(out);
  if (type != nullptr) *type = source.type;
  return "";
}

std::string WriteImageFile(const std::string& path, const ConstImageView& image, FileType type,
                           const WriteOptions& options) {
  std::string bytes;
  const std::string why = EncodeImage(image, type, options, &bytes);
  if (!why.empty()) {
    return (path == "-" ? "stdout" : path) + ": cannot encode the " + FileTypeName(type) + ": " +
           why;
  }
  return WriteFileBytes(path, bytes);
}

std::string WriteImageFile(const std::string& path, const Image& image, FileType type,
                           const WriteOptions& options) {
  return WriteImageFile(path, ViewOf(image), type, options);
}

std::string WriteImageFile(const std::string& path, const Image& image,
                           const WriteOptions& options) {
  FileType type;
  if (!FileTypeFromName(path, &type)) {
    return path + ": unknown image type (use a .png, .jpg, .ppm or .pgm name)";
  }
  return WriteImageFile(path, image, type, options);
}

}  // namespace imaging
