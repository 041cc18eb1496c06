// The algorithms' definitions written the plainest way (a direct mean over each clipped
// window, integer division everywhere), for tests to hold the service's fast versions to.
#pragma once

#include <vector>

#include "imaging/image.h"

namespace reference_test {

imaging::Image PlainGrayscale(const imaging::Image& image);
imaging::Image PlainBoxBlur(const imaging::Image& image, int radius);
// Frames are converted to the first one's format first.
imaging::Image PlainAverage(const std::vector<imaging::Image>& frames);

}  // namespace reference_test
