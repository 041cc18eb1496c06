// What the reference service offers: its algorithms, their versions, parameters and features.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace algo_service {

struct ParamInfo {
  const char* name;
  int32_t default_value;
  int32_t min_value;
  int32_t max_value;
  const char* help;
};

struct AlgorithmInfo {
  const char* name;
  const char* version;
  const char* help;
  // Frames one Process call takes: handle1 plus handles.
  int min_frames;
  int max_frames;
  std::vector<ParamInfo> params;
  // What QueryAblity answers true for.
  std::vector<std::string> features;

  const ParamInfo* FindParam(const std::string& key) const;
  bool HasFeature(const std::string& feature) const;
};

// The algorithms, in the order they are listed.
const std::vector<AlgorithmInfo>& Algorithms();
// Null for a name that is not among them.
const AlgorithmInfo* FindAlgorithm(const std::string& name);

}  // namespace algo_service
