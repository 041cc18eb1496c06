// The image decoders on arbitrary bytes: PNG (the chunk walk, the fast path's inflate and
// unfilter, libpng's side), JPEG and PPM/PGM, into every pixel format. Any input must give
// an error or a picture, never a crash, a hang or a read out of bounds. Seeds: small files of
// every layout from the encoders themselves.
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "imaging/jpeg_codec.h"
#include "imaging/png_codec.h"
#include "imaging/pnm_codec.h"

namespace {

using imaging::Image;
using imaging::ImageInfo;
using imaging::PixelFormat;

// Larger frames are valid but only cost the fuzzer time and memory.
constexpr int64_t kMaxFuzzPixels = int64_t{1} << 20;

template <typename ReadInfo, typename Decode>
void Try(const uint8_t* data, size_t size, ReadInfo read_info, Decode decode) {
  ImageInfo info;
  if (!read_info(data, size, &info).empty()) return;
  if (static_cast<int64_t>(info.width) * info.height > kMaxFuzzPixels) return;
  // The file's own format and one other, so the converting paths run too.
  const PixelFormat other =
      info.format == PixelFormat::kY8 ? PixelFormat::kRgba8888 : PixelFormat::kY8;
  for (PixelFormat format : {info.format, other}) {
    Image out(info.width, info.height, format);
    (void)decode(data, size, imaging::ViewOf(&out));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (imaging::IsPng(data, size)) {
    Try(data, size, imaging::ReadPngInfo, imaging::DecodePng);
  } else if (imaging::IsJpeg(data, size)) {
    Try(data, size, imaging::ReadJpegInfo, imaging::DecodeJpeg);
  } else if (imaging::IsPnm(data, size)) {
    Try(data, size, imaging::ReadPnmInfo, imaging::DecodePnm);
  }
  return 0;
}

namespace offlinealgo_fuzz {

std::vector<std::vector<uint8_t>> Seeds() {
  std::vector<std::vector<uint8_t>> seeds;
  auto add = [&](const std::string& bytes) { seeds.emplace_back(bytes.begin(), bytes.end()); };
  Image rgb(13, 9, PixelFormat::kRgb888);
  for (size_t i = 0; i < rgb.pixels.size(); ++i) {
    rgb.pixels[i] = static_cast<uint8_t>(i * 37 / 5 + (i % 7) * 11);
  }
  for (PixelFormat format : {PixelFormat::kY8, PixelFormat::kRgb888, PixelFormat::kRgba8888}) {
    const Image image = imaging::ConvertImage(rgb, format);
    for (int level : {1, 6}) {  // one filter, and a filter chosen per row
      imaging::PngWriteOptions png;
      png.level = level;
      png.threads = 1;
      png.stripe_bytes = 100;  // several IDAT chunks
      std::string bytes;
      imaging::EncodePng(imaging::ViewOf(image), png, &bytes);
      add(bytes);
    }
    imaging::JpegWriteOptions jpeg;
    jpeg.threads = 1;
    std::string bytes;
    imaging::EncodeJpeg(imaging::ViewOf(image), jpeg, &bytes);
    add(bytes);
    imaging::EncodePnm(imaging::ViewOf(image), format == PixelFormat::kY8, &bytes);
    add(bytes);
  }
  return seeds;
}

}  // namespace offlinealgo_fuzz
