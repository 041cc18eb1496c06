/*
 * Loads image files into memory for decoding and writes encoded pictures out again. Reading has
 * two steps joined by an ImageSource: OpenImageFile fills in its path, bytes, type and header, and
 * DecodeImageFile relies on all of them, so it must follow a successful open. ReadImageFile does
 * both for callers that have no buffer of their own. The WriteImageFile overloads all end in the
 * one that takes a view, which encodes the whole picture before it touches the output. Errors
 * travel as strings, with empty meaning success.
 */
#include "client/image_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "imaging/jpeg_codec.h"
#include "imaging/png_codec.h"
#include "imaging/pnm_codec.h"

namespace offlinealgo_ref {
namespace {

// Compressed files of more than this are refused before they are read whole: a 100 MP PNG of
// noise stays well below it.
constexpr size_t kMaxFileBytes = size_t{2} << 30;

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which bytes above 127 become where char is signed.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Shown(const std::string& path) { return path == "-" ? "stdin" : path; }

// For messages only; FileTypeName gives the lower-case names that ParseFileType matches. The
// return after the switch covers a value outside the enum.
const char* Label(FileType type) {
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

// A codec's reason as the one line a user reads: what the codecs do not handle says so
// ("not supported"); anything else is damage to the file.
std::string Reason(const ImageSource& source, const std::string& why) {
  // The test is on the codec's wording: any reason containing "supported", "unsupported" included,
  // is passed on without "broken". Rewording a codec message can therefore change how it is
  // reported here.
  if (why.find("supported") != std::string::npos) return Shown(source.path) + ": " + why;
  return Shown(source.path) + ": broken " + Label(source.type) + ": " + why;
}

// Closes the descriptor it holds on every path out.
struct FileDescriptor {
  int fd;
  // A negative descriptor from a failed open or dup is skipped, so the holder can be built before
  // the result is checked.
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
};

// The whole file (or stdin) in memory, read straight into the vector: for a regular file its
// size is known up front, anything else grows as it comes.
std::string Slurp(const std::string& path, std::vector<uint8_t>* bytes) {
  // Stdin is duplicated so that the destructor closes the copy and leaves the process's own
  // descriptor open.
  const FileDescriptor file{path == "-" ? dup(STDIN_FILENO)
                                        : open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return Shown(path) + ": cannot open: " + strerror(errno);
  struct stat st;
  if (fstat(file.fd, &st) != 0) return Shown(path) + ": cannot stat: " + strerror(errno);
  if (S_ISDIR(st.st_mode)) return Shown(path) + ": is a directory, not an image file";
  const std::string too_big =
      Shown(path) + ": the file is larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB";
  // Pipes and other inputs without a known size start with 64 KiB, which doubles as needed.
  size_t expected = size_t{1} << 16;
  if (S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return too_big;
    // A 1000-byte file gets 1001 bytes: the first read can take it all, and the next has room to
    // return 0 without the vector growing. It also keeps the size above zero for an empty file, as
    // doubling zero would never make room.
    expected = static_cast<size_t>(st.st_size) + 1;  // one more byte, to see the end at once
  }
  bytes->resize(expected);
  size_t have = 0;
  for (;;) {
    // Growth stops at one byte over the limit. Filling that last byte proves the input too big,
    // while an input of exactly kMaxFileBytes still fits.
    if (have == bytes->size()) {
      if (have > kMaxFileBytes) return too_big;
      bytes->resize(std::min(kMaxFileBytes + 1, have * 2));
    }
    // One read may return less than asked, as pipes often do, so only a result of 0 counts as the
    // end.
    const ssize_t n = read(file.fd, bytes->data() + have, bytes->size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Shown(path) + ": cannot read: " + strerror(errno);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > kMaxFileBytes) return too_big;
  // Drops the unused tail, so that the codecs see only bytes that were read.
  bytes->resize(have);
  return "";
}

// Returns the bare error text; the caller adds the file name. A write may take only part of the
// data, so the loop moves on by what was accepted. A result of 0 is reported as EIO instead of
// being retried without end.
std::string WriteAll(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return strerror(n < 0 ? errno : EIO);
    data += n;
    left -= static_cast<size_t>(n);
  }
  return "";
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

// "JPG" becomes "jpg", then "jpeg", and matches. On false, *type is left as it was.
bool ParseFileType(const std::string& name, FileType* type) {
  std::string lower = Lower(name);
  if (lower == "jpg") lower = "jpeg";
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
  // A dot before the last slash belongs to a directory: "out.d/frame" has no extension, while
  // "out.d/frame.PNG" gives "png".
  if (dot == std::string::npos || lower.find('/', dot) != std::string::npos) return false;
  return ParseFileType(lower.substr(dot + 1), type);
}

std::string OpenImageFile(const std::string& path, ImageSource* source) {
  source->path = path;
  std::string why = Slurp(path, &source->bytes);
  if (!why.empty()) return why;
  const uint8_t* data = source->bytes.data();
  const size_t size = source->bytes.size();
  // The content decides, not the name, so a JPEG called x.png is read as a JPEG.
  if (IsPng(data, size)) {
    source->type = FileType::kPng;
    why = ReadPngInfo(data, size, &source->info);
  } else if (IsJpeg(data, size)) {
    source->type = FileType::kJpeg;
    why = ReadJpegInfo(data, size, &source->info);
  } else if (IsPnm(data, size)) {
    // The second byte of the magic number tells colour (P6) from grey (P5).
    source->type = data[1] == '6' ? FileType::kPpm : FileType::kPgm;
    why = ReadPnmInfo(data, size, &source->info);
  } else {
    return Shown(path) + ": not a PNG, JPEG, binary PPM (P6) or binary PGM (P5) file";
  }
  return why.empty() ? "" : Reason(*source, why);
}

std::string DecodeImageFile(const ImageSource& source, const ImageView& out) {
  const uint8_t* data = source.bytes.data();
  const size_t size = source.bytes.size();
  std::string why;
  switch (source.type) {
    case FileType::kPng:
      why = DecodePng(data, size, out);
      break;
    case FileType::kJpeg:
      why = DecodeJpeg(data, size, out);
      break;
    case FileType::kPpm:
    case FileType::kPgm:
      why = DecodePnm(data, size, out);
      break;
  }
  return why.empty() ? "" : Reason(source, why);
}

std::string ReadImageFile(const std::string& path, Image* image, FileType* type) {
  ImageSource source;
  std::string why = OpenImageFile(path, &source);
  if (!why.empty()) return why;
  // Decoding goes into a local image that is moved out only at the end, so a failure leaves the
  // caller's *image untouched.
  Image out(source.info.width, source.info.height, source.info.format);
  why = DecodeImageFile(source, ViewOf(&out));
  if (!why.empty()) return why;
  *image = std::move(out);
  if (type != nullptr) *type = source.type;
  return "";
}

std::string WriteImageFile(const std::string& path, const ConstImageView& image, FileType type,
                           const WriteOptions& options) {
  const std::string shown = path == "-" ? "stdout" : path;
  std::string bytes;
  std::string why;
  switch (type) {
    case FileType::kPng: {
      PngWriteOptions png;
      // Out-of-range settings are pulled to the nearest limit instead of refused: level 12 becomes
      // 9, and a JPEG quality of 0 becomes 1.
      png.level = std::clamp(options.png_level, 0, 9);
      png.threads = options.threads;
      why = EncodePng(image, png, &bytes);
      break;
    }
    case FileType::kJpeg: {
      JpegWriteOptions jpeg;
      jpeg.quality = std::clamp(options.jpeg_quality, 1, 100);
      jpeg.threads = options.threads;
      why = EncodeJpeg(image, jpeg, &bytes);
      break;
    }
    case FileType::kPpm:
    case FileType::kPgm:
      EncodePnm(image, type == FileType::kPgm, &bytes);
      break;
  }
  // Returning before the open means that a failed encode does not truncate a file already at path.
  if (!why.empty()) return shown + ": cannot encode the " + FileTypeName(type) + ": " + why;
  if (path == "-") {
    why = WriteAll(STDOUT_FILENO, bytes);
    return why.empty() ? "" : shown + ": cannot write: " + why;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return shown + ": cannot create: " + strerror(errno);
  why = WriteAll(fd, bytes);
  // close can report a write error that was held back, so it counts as a failure too; an earlier
  // error from WriteAll is kept as the reason.
  if (close(fd) != 0 && why.empty()) why = strerror(errno);
  if (!why.empty()) {
    unlink(path.c_str());
    return shown + ": cannot write: " + why;
  }
  return "";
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

}  // namespace offlinealgo_ref
