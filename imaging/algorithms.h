// The reference service's image algorithms. They read and write images in place wherever they
// lie (a mapped client buffer, with any stride), converting formats row by row, so a call
// holds no copy of a frame: its memory is a few rows per band (ScratchBytes). Large frames are
// split into bands of rows run on a WorkerPool. No descriptors, no binder: tests check their
// pixels directly.
//
// Results are byte-exact with the definitions below (integer rounding of the mean and of the
// luma), whatever the split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/image.h"

namespace imaging {

class WorkerPool;

inline constexpr int kMaxBlurRadius = 32;
inline constexpr int kMaxAverageFrames = 16;

enum class Algorithm { kGrayscale, kBlur, kAverage };

// How a call runs: on which pool, in how many bands at most. A null pool runs one band on the
// calling thread.
struct RunPlan {
  WorkerPool* pool = nullptr;
  // Rows below which a frame is not split further; tests set 1 to split tiny frames.
  int32_t min_band_rows = 64;
};

// Bands a frame of `height` rows runs in under `plan`.
int PlannedBands(const RunPlan& plan, int32_t height);

// Bytes of working memory one call of `algorithm` allocates for a frame `width` pixels wide
// whose input is in `in` and output in `out` format, run in `bands` bands: what the service
// counts against its per-call cap before it runs.
uint64_t ScratchBytes(Algorithm algorithm, int32_t width, PixelFormat in, PixelFormat out,
                      int bands);

// Every colour channel becomes the pixel's luma; alpha is kept; grey stays as it is. The
// result is written in out's format. in and out have one size; out may be in itself only
// when the formats agree.
void GrayscaleInto(const ConstImageView& in, const ImageView& out, const RunPlan& plan);

// Each channel (alpha included) becomes the mean of the (2r+1) x (2r+1) square around the
// pixel, clipped to the image: edge pixels average only the pixels that exist. Rounded half
// up. Radius 0 gives the image back; radius is within 0..kMaxBlurRadius. out must not
// overlap in.
void BoxBlurInto(const ConstImageView& in, int radius, const ImageView& out, const RunPlan& plan);

// Per-channel mean of 1..kMaxAverageFrames frames of one size, rounded half up, computed in
// the first frame's format (the others are converted to it) and written in out's. out must
// not overlap the frames.
void AverageInto(const std::vector<ConstImageView>& frames, const ImageView& out,
                 const RunPlan& plan);

// The same on packed images, in the image's own format, on the calling thread.
Image Grayscale(const Image& image);
Image BoxBlur(const Image& image, int radius);
// Empty frames gives an empty image; the caller checks sizes and formats.
Image AverageFrames(const std::vector<Image>& frames);

}  // namespace imaging
