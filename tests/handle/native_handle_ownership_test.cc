// Who owns each descriptor after every hand-over of a NativeHandle: each one the handle gave
// up is closed exactly once, each one it took is open and its own, and nothing else is
// touched. A second close of a number would only hurt once another thread had reused it, so
// the close watch sees it directly instead of waiting for that.
#include <aidl/android/hardware/common/NativeHandle.h>
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "handle/close_watch.h"
#include "support/proc_self.h"

namespace handle_test {
namespace {

using ::aidl::android::hardware::common::NativeHandle;
using testing_support::OpenFds;

// A handle of `count` duplicates of fd; `empty_at` (if in range) is a -1 entry instead.
NativeHandle HandleOf(int fd, size_t count, size_t empty_at = SIZE_MAX) {
  std::vector<ndk::ScopedFileDescriptor> fds;
  for (size_t i = 0; i < count; ++i) {
    fds.emplace_back(i == empty_at ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0));
  }
  return NativeHandle(std::move(fds), {static_cast<int32_t>(count)});
}

std::vector<int> NumbersOf(const NativeHandle& handle) {
  std::vector<int> numbers;
  for (const auto& fd : handle.fds) {
    if (fd.get() != -1) numbers.push_back(fd.get());
  }
  return numbers;
}

// The descriptors open now must be exactly `base` and what `handle` holds (a read moves the
// parcel's descriptors into the handle, so the two may share numbers); no number twice in it.
void ExpectOwnedBy(const std::vector<int>& base, const NativeHandle& handle) {
  std::vector<int> held = NumbersOf(handle);
  std::sort(held.begin(), held.end());
  EXPECT_EQ(std::adjacent_find(held.begin(), held.end()), held.end()) << "held twice";
  std::vector<int> expected;
  std::set_union(base.begin(), base.end(), held.begin(), held.end(), std::back_inserter(expected));
  EXPECT_EQ(OpenFds(), expected);
}

struct HandOver {
  const char* name;
  size_t held;        // descriptors the handle holds before
  size_t held_empty;  // index of a -1 entry among them (SIZE_MAX: none)
  size_t incoming;    // descriptors in the parcel read over it (SIZE_MAX: no read)
  size_t moved_in;    // descriptors of a handle move-assigned over it (SIZE_MAX: no move)
};

// The watch itself: were close() not interposed in this build, every check below would pass
// for nothing.
TEST(NativeHandleOwnership, TheCloseWatchSeesADescriptorClosedTwice) {
  const int fd = memfd_create("twice", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  CloseWatch watch;
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(watch.stray_closes(), 0);
  EXPECT_NE(close(fd), 0);
  EXPECT_EQ(watch.stray_closes(), 1);
  EXPECT_EQ(watch.last_stray(), fd);
}

TEST(NativeHandleOwnership, EveryHandOverClosesWhatWasGivenUpOnceAndOwnsWhatWasTaken) {
  const HandOver kCases[] = {
      {"read into an empty handle", 0, SIZE_MAX, 2, SIZE_MAX},
      {"read over as many descriptors", 2, SIZE_MAX, 2, SIZE_MAX},
      {"read over more descriptors: the surplus goes", 3, SIZE_MAX, 1, SIZE_MAX},
      {"read over fewer descriptors", 1, SIZE_MAX, 3, SIZE_MAX},
      {"read over an empty entry", 2, 0, 2, SIZE_MAX},
      {"read of no descriptors over some", 2, SIZE_MAX, 0, SIZE_MAX},
      {"move-assigned over", 2, SIZE_MAX, SIZE_MAX, 1},
      {"move-assigned over, with an empty entry", 2, 1, SIZE_MAX, 2},
      {"destroyed", 3, SIZE_MAX, SIZE_MAX, SIZE_MAX},
      {"destroyed, with an empty entry", 3, 1, SIZE_MAX, SIZE_MAX},
  };
  const int source = memfd_create("ownership", MFD_CLOEXEC);
  ASSERT_GE(source, 0);
  for (const HandOver& c : kCases) {
    SCOPED_TRACE(c.name);
    ndk::ScopedAParcel parcel(AParcel_create());
    if (c.incoming != SIZE_MAX) {
      NativeHandle written = HandleOf(source, c.incoming);
      ASSERT_EQ(written.writeToParcel(parcel.get()), STATUS_OK);
      AParcel_setDataPosition(parcel.get(), 0);
    }
    NativeHandle other = c.moved_in != SIZE_MAX ? HandleOf(source, c.moved_in) : NativeHandle();
    const std::vector<int> theirs = NumbersOf(other);
    // Everything but the handle under test: the source, the parcel's copies, the other handle.
    const std::vector<int> base = OpenFds();
    auto handle = std::make_unique<NativeHandle>(HandleOf(source, c.held, c.held_empty));
    {
      CloseWatch watch;
      if (c.incoming != SIZE_MAX) {
        ASSERT_EQ(handle->readFromParcel(parcel.get()), STATUS_OK);
        EXPECT_EQ(handle->fds.size(), c.incoming);
      } else if (c.moved_in != SIZE_MAX) {
        *handle = std::move(other);
        EXPECT_EQ(NumbersOf(*handle), theirs);
        // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is tested
        EXPECT_TRUE(other.fds.empty());
      } else {
        handle.reset();
      }
      EXPECT_EQ(watch.stray_closes(), 0) << "closed twice: " << watch.last_stray();
    }
    if (handle == nullptr) {
      EXPECT_EQ(OpenFds(), base);
      continue;
    }
    // What the handle holds now is its own, and nothing it gave up is open.
    if (c.moved_in != SIZE_MAX) {
      std::vector<int> without_theirs;
      for (int fd : base) {
        if (std::find(theirs.begin(), theirs.end(), fd) == theirs.end()) {
          without_theirs.push_back(fd);
        }
      }
      ExpectOwnedBy(without_theirs, *handle);
    } else {
      ExpectOwnedBy(base, *handle);
    }
    CloseWatch watch;
    std::vector<int> after = OpenFds();
    const std::vector<int> held = NumbersOf(*handle);
    handle.reset();
    EXPECT_EQ(watch.stray_closes(), 0) << "closed twice: " << watch.last_stray();
    for (int fd : held) after.erase(std::find(after.begin(), after.end(), fd));
    EXPECT_EQ(OpenFds(), after);
  }
  close(source);
}

}  // namespace
}  // namespace handle_test
