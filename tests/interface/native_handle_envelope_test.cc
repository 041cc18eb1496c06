// A NativeHandle whose envelope ends before all of its fields, followed by another field: the
// reader takes only what starts inside its own envelope and leaves the next field whole.
#include <aidl/android/hardware/common/NativeHandle.h>
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace {

using ::aidl::android::hardware::common::NativeHandle;

struct ShortEnvelope {
  const char* name;
  // Lays down the fields that the envelope holds, right after its size.
  std::function<void(AParcel*, int fd)> fields;
  size_t fds;  // how many descriptors the reader must get from it
};

TEST(NativeHandleEnvelope, FieldsPastTheEnvelopeEndBelongToTheNextField) {
  const ShortEnvelope kCases[] = {
      {"only its size", [](AParcel*, int) {}, 0},
      {"an empty descriptor list and no ints", [](AParcel* p, int) { AParcel_writeInt32(p, 0); },
       0},
      {"one descriptor and no ints",
       [](AParcel* p, int fd) {
         AParcel_writeInt32(p, 1);
         AParcel_writeParcelFileDescriptor(p, fd);
       },
       1},
  };
  const int memfd = memfd_create("envelope", MFD_CLOEXEC);
  ASSERT_GE(memfd, 0);
  for (const ShortEnvelope& c : kCases) {
    SCOPED_TRACE(c.name);
    ndk::ScopedAParcel parcel(AParcel_create());
    const int32_t start = AParcel_getDataPosition(parcel.get());
    AParcel_writeInt32(parcel.get(), 0);
    c.fields(parcel.get(), memfd);
    const int32_t end = AParcel_getDataPosition(parcel.get());
    AParcel_setDataPosition(parcel.get(), start);
    AParcel_writeInt32(parcel.get(), end - start);
    AParcel_setDataPosition(parcel.get(), end);
    // The next field: a whole handle with ints of its own, then a marker.
    std::vector<ndk::ScopedFileDescriptor> second_fds;
    second_fds.emplace_back(dup(memfd));
    NativeHandle second(std::move(second_fds), {7, 8, 9});
    ASSERT_EQ(second.writeToParcel(parcel.get()), STATUS_OK);
    AParcel_writeInt32(parcel.get(), 0x5eed);

    AParcel_setDataPosition(parcel.get(), start);
    NativeHandle first_read;
    NativeHandle second_read;
    int32_t marker = 0;
    ASSERT_EQ(first_read.readFromParcel(parcel.get()), STATUS_OK);
    EXPECT_EQ(first_read.fds.size(), c.fds);
    EXPECT_TRUE(first_read.ints.empty());
    ASSERT_EQ(second_read.readFromParcel(parcel.get()), STATUS_OK);
    EXPECT_EQ(second_read.fds.size(), 1u);
    EXPECT_EQ(second_read.ints, (std::vector<int32_t>{7, 8, 9}));
    ASSERT_EQ(AParcel_readInt32(parcel.get(), &marker), STATUS_OK);
    EXPECT_EQ(marker, 0x5eed);
  }
  close(memfd);
}

}  // namespace
