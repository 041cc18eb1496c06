// The reference service's image algorithms, on packed in-memory images. Pure functions: no
// descriptors, no binder, so tests can check their pixels directly.
#pragma once

#include <string>
#include <vector>

#include "imaging/image.h"

namespace offlinealgo_ref {

// Every colour channel becomes the pixel's luma; alpha is kept. Grey images come back as they
// went in.
Image Grayscale(const Image& image);

inline constexpr int kMaxBlurRadius = 32;

// Each channel (alpha included) becomes the mean of the (2r+1) x (2r+1) square around the
// pixel, clipped to the image: edge pixels average only the pixels that exist. Rounded half
// up. Radius 0 gives the image back; the caller keeps radius within 0..kMaxBlurRadius.
Image BoxBlur(const Image& image, int radius);

// Per-channel mean of frames of one size and format, rounded half up. Empty frames gives an
// empty image; the caller checks sizes and formats.
Image AverageFrames(const std::vector<Image>& frames);

}  // namespace offlinealgo_ref
