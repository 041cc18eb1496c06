// For builds without libFuzzer: runs every file of the directories (or the files) named on
// the command line through the target once, so ordinary CI replays the committed corpus
// under whatever sanitizers the build has. `--write-seeds DIR` writes the target's seed
// inputs into DIR instead.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace {

// Returns false only when the file cannot be opened. The target's own return value is ignored, so
// a bad input shows itself by ending the process, through abort or a sanitizer report. An empty
// file still runs, with size 0.
bool RunFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return true;
}

int WriteSeeds(const std::string& dir) {
  // A directory that is already there is accepted, so seeds can be written again over the old
  // ones. Only the last path component is created.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "cannot make %s: %s\n", dir.c_str(), strerror(errno));
    return 1;
  }
  const auto seeds = offlinealgo_fuzz::Seeds();
  for (size_t i = 0; i < seeds.size(); ++i) {
    char name[32];
    // The slash joins the name to dir, and index 3 gives "/seed-03"; the padding keeps up to 100
    // seeds in index order when sorted by name.
    snprintf(name, sizeof(name), "/seed-%02zu", i);
    std::ofstream file(dir + name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(seeds[i].data()),
               static_cast<std::streamsize>(seeds[i].size()));
    // A failed open ends up here too, since the stream stays in its failed state through write.
    if (!file) {
      fprintf(stderr, "cannot write into %s\n", dir.c_str());
      return 1;
    }
  }
  printf("%zu seeds written to %s\n", seeds.size(), dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--write-seeds") == 0) return WriteSeeds(argv[2]);
  size_t runs = 0;
  for (int i = 1; i < argc; ++i) {
    std::string path = argv[i];
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      fprintf(stderr, "no such input: %s\n", path.c_str());
      return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!RunFile(path)) return 1;
      ++runs;
      continue;
    }
    DIR* dir = opendir(path.c_str());
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(dir);
    // readdir gives no fixed order; sorting makes each replay of the same files run in the same
    // sequence.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string file = path;
      file += '/';
      file += name;
      if (!RunFile(file)) return 1;
      ++runs;
    }
  }
  // An empty directory or a missing argument counts as failure, so a replay that tested nothing
  // cannot pass.
  if (runs == 0) {
    fprintf(stderr, "no inputs\n");
    return 1;
  }
  printf("%zu inputs replayed\n", runs);
  return 0;
}
