// The reference service's algorithms run in this process on raw frames: what the Python test
// holds the results it gets through the service to.
//
//   python_test_oracle ALGORITHM RADIUS WIDTH HEIGHT IN_FORMAT OUT_FORMAT OUT IN...
//
// Frames are packed rows of IN_FORMAT (the pixel format numbers of imaging/image.h), the result
// packed rows of OUT_FORMAT. Exit 0 on success, 2 with one line on stderr otherwise.
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imaging/algorithms.h"

namespace {

int Fail(const std::string& why) {
  fprintf(stderr, "python_test_oracle: %s\n", why.c_str());
  return 2;
}

bool Number(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  long value = strtol(text, &end, 0);
  if (end == text || *end != '\0' || value < min || value > max) return false;
  *out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 9) return Fail("usage: ALGORITHM RADIUS WIDTH HEIGHT IN_FORMAT OUT_FORMAT OUT IN...");
  const std::string algorithm = argv[1];
  long radius, width, height, in_format, out_format;
  if (!Number(argv[2], 0, imaging::kMaxBlurRadius, &radius) ||
      !Number(argv[3], 1, imaging::kMaxDimension, &width) ||
      !Number(argv[4], 1, imaging::kMaxDimension, &height) ||
      !Number(argv[5], 0, 0x7fffffff, &in_format) || !Number(argv[6], 0, 0x7fffffff, &out_format) ||
      !imaging::IsKnownFormat(static_cast<int32_t>(in_format)) ||
      !imaging::IsKnownFormat(static_cast<int32_t>(out_format))) {
    return Fail("bad number among the arguments");
  }
  std::vector<imaging::Image> frames;
  for (int i = 8; i < argc; ++i) {
    imaging::Image frame(static_cast<int32_t>(width), static_cast<int32_t>(height),
                         static_cast<imaging::PixelFormat>(in_format));
    std::ifstream in(argv[i], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() != frame.pixels.size()) return Fail(std::string(argv[i]) + ": wrong size");
    frame.pixels = std::move(bytes);
    frames.push_back(std::move(frame));
  }
  imaging::Image out(static_cast<int32_t>(width), static_cast<int32_t>(height),
                     static_cast<imaging::PixelFormat>(out_format));
  const imaging::ImageView out_view = imaging::ViewOf(&out);
  const imaging::RunPlan plan;
  if (algorithm == "grayscale") {
    imaging::GrayscaleInto(imaging::ViewOf(frames[0]), out_view, plan);
  } else if (algorithm == "blur") {
    imaging::BoxBlurInto(imaging::ViewOf(frames[0]), static_cast<int>(radius), out_view, plan);
  } else if (algorithm == "average") {
    std::vector<imaging::ConstImageView> views;
    for (const imaging::Image& frame : frames) views.push_back(imaging::ViewOf(frame));
    imaging::AverageInto(views, out_view, plan);
  } else {
    return Fail("unknown algorithm " + algorithm);
  }
  std::ofstream file(argv[7], std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.pixels.data()),
             static_cast<std::streamsize>(out.pixels.size()));
  return file.good() ? 0 : Fail(std::string(argv[7]) + ": cannot write");
}
