// The algorithms' definitions written the plainest way (a direct mean over each clipped
// window, integer division everywhere), for tests to hold the service's fast versions to.
#pragma once

#include <vector>

#include "imaging/image.h"

namespace reference_test {

offlinealgo_ref::Image PlainGrayscale(const offlinealgo_ref::Image& image);
offlinealgo_ref::Image PlainBoxBlur(const offlinealgo_ref::Image& image, int radius);
// Frames are converted to the first one's format first.
offlinealgo_ref::Image PlainAverage(const std::vector<offlinealgo_ref::Image>& frames);

}  // namespace reference_test
