#include "support/temp_dir.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace testing_support {
namespace {

std::mutex g_mu;
std::vector<std::string>* g_dirs = nullptr;  // guarded by g_mu; never freed (used at exit)
pid_t g_owner = 0;                           // the process that registered the clean-up

void RemoveAll() {
  if (getpid() != g_owner) return;  // a forked child that called exit()
  std::lock_guard<std::mutex> lock(g_mu);
  for (const std::string& dir : *g_dirs) RemoveTree(dir);
  g_dirs->clear();
}

}  // namespace

std::string MakeTempDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return "";
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_dirs == nullptr) {
    g_dirs = new std::vector<std::string>();
    g_owner = getpid();
    atexit(RemoveAll);
  }
  g_dirs->push_back(pattern);
  return pattern;
}

void RemoveTree(const std::string& path) {
  nftw(
      path.c_str(),
      [](const char* file, const struct stat*, int, struct FTW*) {
        remove(file);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace testing_support
