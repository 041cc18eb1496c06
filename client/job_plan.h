// What `offlinealgo process` is asked to make: one job per picture (its input, where the
// result goes and as what), checked before any service is looked up.
#pragma once

#include <string>
#include <vector>

#include "client/context.h"
#include "imaging/file_type.h"

namespace algo_client {

// One picture to make: its input file, where the result goes and as what.
struct Job {
  std::string input;
  std::string output;
  bool typed = false;  // else the input's type
  imaging::FileType type = imaging::FileType::kPng;
};

// The jobs the command line asks for, or a usage error (one line printed).
int PlanJobs(Context& ctx, std::vector<Job>* jobs);

}  // namespace algo_client
