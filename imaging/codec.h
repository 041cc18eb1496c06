// What the image codecs (png_codec.h, jpeg_codec.h, pnm_codec.h) share: the facts a decoder
// reads from a file's header before any pixel, and the size check every decoder applies.
//
// A codec works on bytes in memory, decodes into an ImageView of any of our formats (the file's
// own, or another one converted row by row by ConvertRow's rules) and encodes from a
// ConstImageView. It holds no state between calls and no lock: calls on different images run
// on any threads at once. Messages say what is wrong without the file's name, which the caller
// adds.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/image.h"

namespace imaging {

struct ImageInfo {
  int32_t width = 0;
  int32_t height = 0;
  // What the pixels decode to without conversion: grey as Y8, colour as RGB, anything with
  // transparency as RGBA.
  PixelFormat format = PixelFormat::kRgb888;
  // Bits per sample in the file: 8 mostly; 16 for deep PNG and PNM (decoded to 8 bits), 1, 2
  // or 4 for small-palette and low-depth grey PNGs.
  int bits = 8;
};

// Empty when a frame of width x height may be decoded (within kMaxDimension a side and
// kDefaultMaxPixels in all), else why not.
std::string CheckFrameSize(int64_t width, int64_t height);

// How many threads an encoder may use: 0 means one per CPU.
int EncoderThreads(int requested);

}  // namespace imaging
