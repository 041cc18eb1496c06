// A generated test picture, so the demo and the tests need no image files in the tree.
#pragma once

#include <cstdint>

#include "imaging/image.h"

namespace imaging {

// An RGB picture with smooth gradients, hard edges (a checkerboard, discs, stripes) and
// colour, all of which the algorithms visibly change. With noise > 0, every channel gets
// uniform noise of up to +-noise from a generator seeded with `seed`: frames of one scene
// with different seeds are what the average algorithm denoises.
Image SampleImage(int32_t width, int32_t height, int noise = 0, uint32_t seed = 1);

}  // namespace imaging
