// The checks the other tests lean on must see what they claim to: an allocation made inside
// the runtime library and a descriptor left open.
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "badinput/resource_watch.h"

namespace offlinealgo_badinput {
namespace {

TEST(ResourceWatch, SeesAllocationsInsideTheRuntimeAndOpenDescriptors) {
  const std::string text(100000, 'x');
  ndk::ScopedAParcel parcel(AParcel_create());
  ASSERT_EQ(ndk::AParcel_writeString(parcel.get(), text), STATUS_OK);
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  std::string read;
  size_t largest = 0;
  {
    AllocationWatch watch;
    ASSERT_EQ(ndk::AParcel_readString(parcel.get(), &read), STATUS_OK);
    largest = watch.largest();
  }
  EXPECT_GE(largest, text.size());

  const int before = CountOpenFds();
  int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(CountOpenFds(), before + 1);
  close(fd);
  EXPECT_EQ(CountOpenFds(), before);
}

}  // namespace
}  // namespace offlinealgo_badinput
