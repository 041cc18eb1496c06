/*
 * Keeps one constant table of algorithms and answers lookups by scanning it for an exact,
 * case-sensitive match; a miss gives null or false.
 */
#include "service/catalog.h"

#include <algorithm>

#include "imaging/algorithms.h"

namespace algo_service {

const ParamInfo* AlgorithmInfo::FindParam(const std::string& key) const {
  for (const ParamInfo& param : params) {
    // key is a std::string, so this compares the text, not two char pointers.
    if (key == param.name) return &param;
  }
  return nullptr;
}

bool AlgorithmInfo::HasFeature(const std::string& feature) const {
  return std::find(features.begin(), features.end(), feature) != features.end();
}

const std::vector<AlgorithmInfo>& Algorithms() {
  // Built once on the first call, even with threads racing, and never freed, so pointers into it
  // stay valid through process exit. Initialisers are positional: blur's radius reads as default
  // 2, minimum 0, then the maximum.
  static const auto* algorithms = new std::vector<AlgorithmInfo>{
      {"grayscale",
       "1.0",
       "every colour channel becomes the pixel's luma (BT.601); alpha is kept",
       1,
       1,
       {},
       {"format:rgba", "format:rgb", "format:gray", "stride", "convert"}},
      {"blur",
       "1.0",
       "box blur: the mean of the square of side 2*radius+1 around each pixel",
       1,
       1,
       {{"radius", 2, 0, imaging::kMaxBlurRadius, "half the side of the square, in pixels"}},
       {"format:rgba", "format:rgb", "format:gray", "stride", "convert", "param:radius"}},
      {"average",
       "1.0",
       "denoise: the per-channel mean of several frames of one scene",
       2,
       16,
       {},
       {"format:rgba", "format:rgb", "format:gray", "stride", "convert", "multi-frame"}},
  };
  return *algorithms;
}

const AlgorithmInfo* FindAlgorithm(const std::string& name) {
  for (const AlgorithmInfo& info : Algorithms()) {
    if (name == info.name) return &info;
  }
  return nullptr;
}

}  // namespace algo_service
