// The exact integer means of the algorithms, without integer division in the pixel loops: a
// division per channel would cost more than all the rest of a blur. Both forms give exactly
// (sum + count / 2) / count, the rounding the algorithms are defined by; the tests check them
// against it for every count and every boundary of every quotient.
#pragma once

#include <cstdint>

namespace imaging {

// For a blur window: count <= 65 * 65 and sum <= 255 * count. The float reciprocal errs by
// less than 4e-5, while a true quotient that is not whole lies at least 1/count >= 2.4e-4
// below the next whole number, so adding kMeanEps (1.2e-4) and truncating is exact.
inline constexpr float kMeanEps = 1.0f / 8192;

inline uint8_t WindowMean(uint32_t sum, uint32_t half_count, float inverse_count) {
  return static_cast<uint8_t>(static_cast<int32_t>(
      static_cast<float>(static_cast<int32_t>(sum + half_count)) * inverse_count + kMeanEps));
}

// For an average of count = 1..16 frames, sum <= 255 * count: with m = ceil(2^16 / count) the
// error m * count - 2^16 < count <= 16 = 2^(16 - 12) keeps every numerator below 2^12 exact.
class FrameMean {
 public:
  explicit FrameMean(uint32_t count)
      : half_(count / 2), multiplier_((65536u + count - 1) / count) {}
  uint8_t operator()(uint32_t sum) const {
    return static_cast<uint8_t>(((sum + half_) * multiplier_) >> 16);
  }

 private:
  uint32_t half_;
  uint32_t multiplier_;
};

}  // namespace imaging
