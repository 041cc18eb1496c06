// Descriptors a parcel borrows from its writer (no duplicate, never closed by the parcel): the
// writer keeps exactly what it had whatever becomes of the parcel, a reader in this process
// gets a duplicate of its own, and another process gets the file as with any other write.
// And a moved or borrowed descriptor that is not open: the call fails with nothing sent, the
// session goes on.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <binder_host/binder_host.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "parcel/parcel.h"
#include "runtime_fixture.h"
#include "support/parcel_ptr.h"

namespace {

using testing_support::ParcelPtr;

using testing_support::IsOpen;

int MemfdWith(const std::string& contents) {
  int fd = memfd_create("borrowed-fd", MFD_CLOEXEC);
  if (fd >= 0 &&
      write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SameFile(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

TEST(ParcelBorrowedFd, TheWriterKeepsItsDescriptorWhateverBecomesOfTheParcel) {
  int fd = MemfdWith("kept");
  ASSERT_GE(fd, 0);
  const int before = testing_support::CountOpenFds();
  enum Fate { kDeleted, kReadOut, kWrittenOver, kReadTwice };
  for (Fate fate : {kDeleted, kReadOut, kWrittenOver, kReadTwice}) {
    SCOPED_TRACE(fate);
    ParcelPtr parcel(AParcel_create());
    ASSERT_EQ(ABinderHost_writeBorrowedParcelFileDescriptor(parcel.get(), fd), STATUS_OK);
    EXPECT_EQ(testing_support::CountOpenFds(), before);  // no duplicate
    ASSERT_EQ(parcel->fds().size(), 1u);
    EXPECT_EQ(parcel->fds()[0].fd.get(), fd);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    if (fate == kReadOut || fate == kReadTwice) {
      int got = -1;
      ASSERT_EQ(AParcel_readParcelFileDescriptor(parcel.get(), &got), STATUS_OK);
      // The reader's own descriptor of the same file.
      EXPECT_NE(got, fd);
      EXPECT_TRUE(SameFile(got, fd));
      close(got);
      if (fate == kReadTwice) {
        ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
        EXPECT_EQ(AParcel_readParcelFileDescriptor(parcel.get(), &got), STATUS_BAD_VALUE);
      }
    } else if (fate == kWrittenOver) {
      // A write landing on the entry drops it.
      ASSERT_EQ(AParcel_writeInt64(parcel.get(), 0), STATUS_OK);
      EXPECT_TRUE(parcel->fds().empty());
    }
    parcel.reset();
    EXPECT_TRUE(IsOpen(fd));
    EXPECT_EQ(testing_support::CountOpenFds(), before);
  }
  ParcelPtr parcel(AParcel_create());
  EXPECT_EQ(ABinderHost_writeBorrowedParcelFileDescriptor(parcel.get(), -1), STATUS_BAD_VALUE);
  EXPECT_EQ(ABinderHost_writeBorrowedParcelFileDescriptor(nullptr, fd), STATUS_UNEXPECTED_NULL);
  EXPECT_TRUE(parcel->fds().empty());
  close(fd);
}

// Owned and borrowed entries side by side: deleting the parcel closes only its own.
TEST(ParcelBorrowedFd, OwnedEntriesCloseWithTheParcelBorrowedOnesStay) {
  int kept = MemfdWith("kept");
  int moved = MemfdWith("moved");
  ASSERT_GE(kept, 0);
  ASSERT_GE(moved, 0);
  ParcelPtr parcel(AParcel_create());
  ASSERT_EQ(ABinderHost_writeOwnedParcelFileDescriptor(parcel.get(), moved), STATUS_OK);
  ASSERT_EQ(ABinderHost_writeBorrowedParcelFileDescriptor(parcel.get(), kept), STATUS_OK);
  ASSERT_EQ(AParcel_writeParcelFileDescriptor(parcel.get(), kept), STATUS_OK);  // a duplicate
  // Inserted before the others (setDataPosition back): the table stays sorted.
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt64(parcel.get(), 1), STATUS_OK);  // drops the moved one
  EXPECT_FALSE(IsOpen(moved));
  ASSERT_EQ(parcel->fds().size(), 2u);
  const int dup = parcel->fds()[1].fd.get();
  parcel.reset();
  EXPECT_TRUE(IsOpen(kept));
  EXPECT_FALSE(IsOpen(dup));
  close(kept);
}

// To a service in another process: it reads the file, and the caller's descriptor is neither
// closed nor duplicated by the call.
TEST(ParcelBorrowedFd, ABorrowedDescriptorTravelsAndStaysTheCallers) {
  runtime_test::EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  int32_t n = 0;
  std::string s;
  ASSERT_EQ(runtime_test::CallEcho(child.binder(), 1, "warm", &n, &s), STATUS_OK);
  int fd = MemfdWith("lent");
  ASSERT_GE(fd, 0);
  const int before = testing_support::CountOpenFds();
  for (int i = 0; i < 3; ++i) {
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(child.binder(), &in), STATUS_OK);
    ASSERT_EQ(ABinderHost_writeBorrowedParcelFileDescriptor(in, fd), STATUS_OK);
    AParcel* out = nullptr;
    ASSERT_EQ(AIBinder_transact(child.binder(), runtime_test::kFdRoundTrip, &in, &out, 0),
              STATUS_OK);
    ParcelPtr reply(out);
    int32_t length = 0;
    int reply_fd = -1;
    ASSERT_EQ(AParcel_readInt32(out, &length), STATUS_OK);
    ASSERT_EQ(AParcel_readParcelFileDescriptor(out, &reply_fd), STATUS_OK);
    EXPECT_EQ(length, 4);
    char buf[32] = {};
    EXPECT_EQ(pread(reply_fd, buf, sizeof(buf), 0), 10);
    EXPECT_EQ(std::string(buf), "reply:lent");
    close(reply_fd);
    reply.reset();
    EXPECT_TRUE(IsOpen(fd));
    EXPECT_EQ(testing_support::CountOpenFds(), before);
  }
  close(fd);
}

// A descriptor number that is not open, given to a moving or borrowing write (neither checks
// it, to save the system call): the call fails with STATUS_BAD_VALUE before the service sees
// anything, and the session, the call connection with it, serves the next call.
TEST(ParcelBorrowedFd, ADescriptorThatIsNotOpenFailsItsCallAndTheSessionGoesOn) {
  runtime_test::EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  int32_t n = 0;
  std::string s;
  ASSERT_EQ(runtime_test::CallEcho(child.binder(), 1, "warm", &n, &s), STATUS_OK);
  const int32_t arrived = runtime_test::IntReply(child.binder(), runtime_test::kCallCount);
  for (bool borrowed : {false, true}) {
    SCOPED_TRACE(borrowed ? "borrowed" : "moved");
    // Far above what this process opens (descriptors take the lowest free number), so nothing
    // opens it while the parcel names it.
    int fd = 900;
    while (IsOpen(fd)) ++fd;
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(child.binder(), &in), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(in, 1), STATUS_OK);
    ASSERT_EQ(borrowed ? ABinderHost_writeBorrowedParcelFileDescriptor(in, fd)
                       : ABinderHost_writeOwnedParcelFileDescriptor(in, fd),
              STATUS_OK);
    AParcel* out = nullptr;
    EXPECT_EQ(AIBinder_transact(child.binder(), runtime_test::kCountFds, &in, &out, 0),
              STATUS_BAD_VALUE);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(runtime_test::CallEcho(child.binder(), 2, "after", &n, &s), STATUS_OK);
    EXPECT_EQ(n, 3);
  }
  // Neither call reached the service.
  EXPECT_EQ(runtime_test::IntReply(child.binder(), runtime_test::kCallCount), arrived);
}

}  // namespace
