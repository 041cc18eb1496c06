/*
 * Makes directories with mkdtemp() and records each path in a list under g_mu, which a single exit
 * handler walks to delete them.
 */
#include "support/private_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace testing_support {
namespace {

std::mutex g_mu;
std::vector<std::string>* g_dirs = nullptr;  // guarded by g_mu; never freed, used at exit

void RemovePrivateDirs() {
  std::lock_guard<std::mutex> lock(g_mu);
  for (const std::string& dir : *g_dirs) {
    // The error_code overload does not throw on file errors, so one failed removal does not stop
    // the rest.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

}  // namespace

std::string PrivateDir() {
  char path[] = "/tmp/offlinealgo-test.XXXXXX";
  if (mkdtemp(path) == nullptr) return "";
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_dirs == nullptr) {
    g_dirs = new std::vector<std::string>();
    atexit(RemovePrivateDirs);
  }
  g_dirs->push_back(path);
  return path;
}

}  // namespace testing_support
