// The service's cache of client buffer mappings: reused for the same file, bounded in bytes
// not in use, dropped when idle, and never unmapped under a call that holds it.
#include "service/mapping_cache.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "reference/programs.h"

namespace reference_test {
namespace {

struct Memfd {
  int fd;
  struct stat st;
  explicit Memfd(size_t size) : fd(memfd_create("cache", MFD_CLOEXEC)) {
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    EXPECT_EQ(fstat(fd, &st), 0);
  }
  ~Memfd() { close(fd); }
};

TEST(MappingCache, ReusesBoundsAndDropsIdleMappings) {
  using std::chrono::milliseconds;
  const size_t mib = size_t{1} << 20;
  algo_service::MappingCache cache(3 * mib, nullptr, milliseconds(100));
  Memfd a(mib);
  Memfd b(mib);
  uint8_t* first = cache.Acquire(a.fd, a.st.st_dev, a.st.st_ino, mib, true);
  ASSERT_NE(first, nullptr);
  first[5] = 42;
  cache.Release(first);
  uint8_t* again = cache.Acquire(a.fd, a.st.st_dev, a.st.st_ino, mib, true);
  EXPECT_EQ(again, first);  // the same file: the same mapping
  EXPECT_EQ(again[5], 42);
  uint8_t* read_only = cache.Acquire(b.fd, b.st.st_dev, b.st.st_ino, mib, false);
  ASSERT_NE(read_only, nullptr);
  EXPECT_EQ(cache.Entries(), 2u);

  // Beyond 3 MiB of mappings not in use, the least recently used go; held ones stay.
  std::vector<std::unique_ptr<Memfd>> more;
  for (int i = 0; i < 4; ++i) {
    more.push_back(std::make_unique<Memfd>(mib));
    cache.Release(
        cache.Acquire(more.back()->fd, more.back()->st.st_dev, more.back()->st.st_ino, mib, false));
  }
  EXPECT_EQ(cache.Entries(), 5u);  // a and b in use, three unused
  again[6] = 7;                    // still mapped
  cache.Release(again);
  cache.Release(read_only);
  EXPECT_LE(cache.Entries(), 3u);
  // Idle ones go by themselves.
  EXPECT_TRUE(WaitUntil([&] { return cache.Entries() == 0; }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace reference_test
