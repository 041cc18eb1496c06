// Descriptors moved into a parcel instead of duplicated: the parcel owns exactly the
// descriptor it was given (no new one is opened), closes it with itself or hands it on when
// read out, leaves it with the caller when the write fails, and sends it to another process
// like any other.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <binder_host/binder_host.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "parcel/parcel.h"
#include "runtime_fixture.h"
#include "support/parcel_ptr.h"

namespace {

using testing_support::ParcelPtr;

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int MemfdWith(const std::string& contents) {
  int fd = memfd_create("owned-fd", MFD_CLOEXEC);
  if (fd >= 0 &&
      write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(ParcelOwnedFd, TheParcelOwnsTheVeryDescriptorAndClosesItOrHandsItOn) {
  const int before = testing_support::CountOpenFds();
  for (bool read_out : {false, true}) {
    SCOPED_TRACE(read_out ? "read out" : "left in the parcel");
    int fd = MemfdWith("x");
    ASSERT_GE(fd, 0);
    ParcelPtr parcel(AParcel_create());
    ASSERT_EQ(ABinderHost_writeOwnedParcelFileDescriptor(parcel.get(), fd), STATUS_OK);
    EXPECT_EQ(testing_support::CountOpenFds(), before + 1);  // no duplicate
    ASSERT_EQ(parcel->fds().size(), 1u);
    EXPECT_EQ(parcel->fds()[0].fd.get(), fd);
    int got = -1;
    if (read_out) {
      ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
      ASSERT_EQ(AParcel_readParcelFileDescriptor(parcel.get(), &got), STATUS_OK);
      EXPECT_EQ(got, fd);
    }
    parcel.reset();
    EXPECT_EQ(IsOpen(fd), read_out);  // the reader owns it now, or the parcel closed it
    if (read_out) close(got);
    EXPECT_EQ(testing_support::CountOpenFds(), before);
  }
}

TEST(ParcelOwnedFd, AFailedWriteLeavesTheDescriptorWithTheCaller) {
  int fd = MemfdWith("x");
  ASSERT_GE(fd, 0);
  ParcelPtr parcel(AParcel_create());
  // A write that would end beyond the largest parcel fails and changes nothing.
  ASSERT_EQ(
      AParcel_setDataPosition(parcel.get(), static_cast<int32_t>(binder_host::kMaxParcelBytes)),
      STATUS_OK);
  EXPECT_EQ(ABinderHost_writeOwnedParcelFileDescriptor(parcel.get(), fd), STATUS_NO_MEMORY);
  EXPECT_TRUE(parcel->fds().empty());
  EXPECT_EQ(ABinderHost_writeOwnedParcelFileDescriptor(parcel.get(), -1), STATUS_BAD_VALUE);
  EXPECT_EQ(ABinderHost_writeOwnedParcelFileDescriptor(nullptr, fd), STATUS_UNEXPECTED_NULL);
  parcel.reset();
  EXPECT_TRUE(IsOpen(fd));
  close(fd);
}

// To a service in another process over a real socket: the service reads the file the caller
// moved in, and once the call is made the caller holds no descriptor for it any more.
TEST(ParcelOwnedFd, AMovedDescriptorTravelsAndTheCallerKeepsNoCopy) {
  runtime_test::EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  // A first call opens what the runtime keeps for calls (its call connection).
  int32_t n = 0;
  std::string s;
  ASSERT_EQ(runtime_test::CallEcho(child.binder(), 1, "warm", &n, &s), STATUS_OK);
  const int before = testing_support::CountOpenFds();
  int fd = MemfdWith("moved");
  ASSERT_GE(fd, 0);
  AParcel* in = nullptr;
  ASSERT_EQ(AIBinder_prepareTransaction(child.binder(), &in), STATUS_OK);
  ASSERT_EQ(ABinderHost_writeOwnedParcelFileDescriptor(in, fd), STATUS_OK);
  AParcel* out = nullptr;
  ASSERT_EQ(AIBinder_transact(child.binder(), runtime_test::kFdRoundTrip, &in, &out, 0), STATUS_OK);
  ParcelPtr reply(out);
  int32_t length = 0;
  int reply_fd = -1;
  ASSERT_EQ(AParcel_readInt32(out, &length), STATUS_OK);
  ASSERT_EQ(AParcel_readParcelFileDescriptor(out, &reply_fd), STATUS_OK);
  EXPECT_EQ(length, 5);
  char buf[32] = {};
  EXPECT_EQ(pread(reply_fd, buf, sizeof(buf), 0), 11);
  EXPECT_EQ(std::string(buf), "reply:moved");
  close(reply_fd);
  reply.reset();
  EXPECT_EQ(testing_support::CountOpenFds(), before);  // the moved descriptor went with the call
}

}  // namespace
