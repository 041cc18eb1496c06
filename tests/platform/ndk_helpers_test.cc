// The ndk:: holders (SpAIBinder, ScopedAStatus, ScopedFileDescriptor) and the parcel helpers:
// reference counts, ownership of descriptors, and the allocator rules the readers rely on.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_status.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using ndk::ScopedAParcel;
using ndk::ScopedAStatus;
using ndk::ScopedFileDescriptor;
using ndk::SpAIBinder;

// No test in this file sends a transaction; the handler is there because AIBinder_Class_define
// needs an onTransact callback.
binder_status_t refuseEverything(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
  return STATUS_UNKNOWN_TRANSACTION;
}
// The pointer given to AIBinder_new comes back as the object's user data, which is how a test's
// counter reaches countDestruction.
void* keepArgs(void* args) { return args; }
// The user data is a counter, or null for binders that may outlive the test's locals.
void countDestruction(void* user_data) {
  if (user_data != nullptr) ++*static_cast<int*>(user_data);
}

// The static local defines the class on the first call and hands the same pointer to later
// callers, so the tests' binders share one class.
AIBinder_Class* plainClass() {
  static AIBinder_Class* const clazz =
      AIBinder_Class_define("test.ndk.Plain", keepArgs, countDestruction, refuseEverything);
  return clazz;
}

// The tests compare this count with one taken earlier, so they check changes and not an absolute
// number.
int32_t refs(const SpAIBinder& binder) { return AIBinder_debugGetRefCount(binder.get()); }

// F_GETFD fails on a closed number. The kernel may reuse that number, so a check for "closed"
// means something only while nothing has opened a descriptor since the close.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The count goes from one to one + 1 with the copy, stays there through the self-assignment and
// the move, and falls back to one when the moved-to holder is emptied. The object dies only with
// the last holder, first.
TEST(SpAIBinderTest, CopiesCountReferencesAndMovesDoNot) {
  int destroyed = 0;
  {
    SpAIBinder first(AIBinder_new(plainClass(), &destroyed));
    ASSERT_NE(first.get(), nullptr);
    const int32_t one = refs(first);

    SpAIBinder copy = first;
    EXPECT_EQ(copy, first);
    EXPECT_EQ(refs(first), one + 1);

    const SpAIBinder& same = copy;
    // The alias makes operator= receive its own object as the source; an unmatched increment or
    // release would move the count away from one + 1.
    copy = same;  // onto itself: nothing changes
    EXPECT_EQ(refs(first), one + 1);

    SpAIBinder moved = std::move(copy);
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is tested
    EXPECT_EQ(copy.get(), nullptr);
    EXPECT_EQ(refs(first), one + 1);

    moved = SpAIBinder();
    EXPECT_EQ(refs(first), one);
    EXPECT_EQ(destroyed, 0);
  }
  // The counter is declared outside the block, so it is still alive when first lets go of the
  // binder at the closing brace.
  EXPECT_EQ(destroyed, 1);
}

TEST(SpAIBinderTest, NullHoldersCopyAndCompare) {
  SpAIBinder empty;
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is tested
  SpAIBinder copy = empty;
  EXPECT_EQ(copy.get(), nullptr);
  EXPECT_TRUE(copy == empty);
  EXPECT_TRUE(copy == nullptr);

  int destroyed = 0;
  SpAIBinder binder(AIBinder_new(plainClass(), &destroyed));
  EXPECT_TRUE(empty != binder);
  // A null holder sorts before one that holds a binder.
  EXPECT_TRUE(empty < binder);
  EXPECT_TRUE(binder >= empty);
}

TEST(SpAIBinderTest, ReleaseHandsTheReferenceOverAndSetAdoptsIt) {
  int destroyed = 0;
  SpAIBinder holder(AIBinder_new(plainClass(), &destroyed));
  // From here until other.set(raw), the reference belongs to no holder; returning in between would
  // leak the object.
  AIBinder* raw = holder.release();
  EXPECT_EQ(holder.get(), nullptr);
  EXPECT_EQ(destroyed, 0);

  SpAIBinder other;
  other.set(raw);
  EXPECT_EQ(other.get(), raw);
  // This brings the count to zero only because set(raw) took over the existing reference. Had it
  // added one of its own, destroyed would still be 0.
  other.set(nullptr);
  EXPECT_EQ(destroyed, 1);
}

TEST(ScopedAStatusTest, FactoriesAndGetters) {
  struct Case {
    const char* name;
    ScopedAStatus status;
    bool ok;
    binder_exception_t exception;
    int32_t service_specific;
    binder_status_t plain;
    std::string message;
  };
  // ScopedAStatus can be moved but not copied, so the rows are built in place and the loop below
  // takes them by reference.
  Case cases[] = {
      {"ok", ScopedAStatus::ok(), true, EX_NONE, 0, STATUS_OK, ""},
      {"from STATUS_OK", ScopedAStatus::fromStatus(STATUS_OK), true, EX_NONE, 0, STATUS_OK, ""},
      {"from a status", ScopedAStatus::fromStatus(STATUS_BAD_VALUE), false, EX_TRANSACTION_FAILED,
       0, STATUS_BAD_VALUE, ""},
      {"exception", ScopedAStatus::fromExceptionCode(EX_ILLEGAL_STATE), false, EX_ILLEGAL_STATE, 0,
       STATUS_OK, ""},
      {"exception with message",
       ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, "bad arg"), false,
       EX_ILLEGAL_ARGUMENT, 0, STATUS_OK, "bad arg"},
      {"service specific", ScopedAStatus::fromServiceSpecificError(7), false, EX_SERVICE_SPECIFIC,
       7, STATUS_OK, ""},
      {"service specific with message",
       ScopedAStatus::fromServiceSpecificErrorWithMessage(-3, "why"), false, EX_SERVICE_SPECIFIC,
       -3, STATUS_OK, "why"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.isOk(), c.ok);
    EXPECT_EQ(c.status.getExceptionCode(), c.exception);
    EXPECT_EQ(c.status.getServiceSpecificError(), c.service_specific);
    // A plain status is compared only for success and for a failed transaction. In the other rows
    // the STATUS_OK in that column is filler and is not checked.
    if (c.exception == EX_NONE || c.exception == EX_TRANSACTION_FAILED) {
      EXPECT_EQ(c.status.getStatus(), c.plain);
    }
    EXPECT_EQ(c.status.getMessage(), c.message);
    EXPECT_FALSE(c.status.getDescription().empty());
  }
}

TEST(ScopedAStatusTest, EmptyHolderIsNotOk) {
  // A default-made holder has no status object at all, and that counts as failure: a result nobody
  // filled in can't pass for success.
  ScopedAStatus empty;
  EXPECT_FALSE(empty.isOk());
  EXPECT_EQ(empty.getDescription(), "(not available)");

  ScopedAStatus moved = ScopedAStatus::ok();
  empty = std::move(moved);
  EXPECT_TRUE(empty.isOk());
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is tested
  EXPECT_EQ(moved.get(), nullptr);
}

TEST(ScopedFileDescriptorTest, OwnsItsDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  {
    // The holders own both ends from here on; fds keeps only the numbers, for asking the kernel
    // whether they are still open.
    ScopedFileDescriptor read_end(fds[0]);
    ScopedFileDescriptor write_end(fds[1]);
    ScopedFileDescriptor moved = std::move(read_end);
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is tested
    EXPECT_EQ(read_end.get(), -1);
    EXPECT_EQ(moved.get(), fds[0]);

    // Between release and reset the descriptor is open but unowned; reset(released) takes it back,
    // so the end of the block closes it.
    const int released = write_end.release();
    EXPECT_EQ(write_end.get(), -1);
    write_end.reset(released);
    EXPECT_TRUE(isOpen(fds[1]));

    // Without an argument, reset closes the descriptor at once and leaves -1 behind.
    moved.reset();
    EXPECT_FALSE(isOpen(fds[0]));
    EXPECT_EQ(moved.get(), -1);
  }
  EXPECT_FALSE(isOpen(fds[1]));
}

TEST(ScopedFileDescriptorTest, DupOpensTheSameFileCloseOnExec) {
  int fds[2];
  // The pipe is made without O_CLOEXEC, so the flag found on the copy below must come from dup()
  // and not from the original.
  ASSERT_EQ(pipe2(fds, 0), 0);
  ScopedFileDescriptor original(fds[0]);
  ScopedFileDescriptor write_end(fds[1]);
  ScopedFileDescriptor copy = original.dup();
  ASSERT_GE(copy.get(), 0);
  EXPECT_NE(copy.get(), original.get());
  struct stat a {};
  struct stat b {};
  ASSERT_EQ(fstat(original.get(), &a), 0);
  ASSERT_EQ(fstat(copy.get(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_TRUE(fcntl(copy.get(), F_GETFD) & FD_CLOEXEC);

  // Duplicating an empty holder gives another empty one.
  EXPECT_EQ(ScopedFileDescriptor().dup().get(), -1);
}

// The length includes the terminator: 5 makes a string of 4 characters and 1 an empty one. 0 has
// no room even for the terminator and -1 stands for null, so both are refused and the target keeps
// its 3 characters.
TEST(ParcelAllocatorTest, StringAllocatorRefusesNullAndSizesForTheTerminator) {
  struct Case {
    int32_t length;
    bool accepted;
    size_t size_after;
  };
  for (const Case& c :
       {Case{-1, false, 3}, Case{0, false, 3}, Case{1, true, 0}, Case{5, true, 4}}) {
    SCOPED_TRACE(c.length);
    std::string target = "old";
    char* buffer = nullptr;
    EXPECT_EQ(ndk::AParcel_stdStringAllocator(&target, c.length, &buffer), c.accepted);
    EXPECT_EQ(target.size(), c.size_after);
    if (c.accepted) {
      // The buffer is the string's own storage, so the string must already have its final size
      // when the allocator returns.
      EXPECT_EQ(buffer, target.data());
      // Characters kept from before, new ones zero.
      const size_t kept = std::min<size_t>(3, c.size_after);
      EXPECT_EQ(target.substr(0, kept), std::string("old").substr(0, kept));
      EXPECT_EQ(target.substr(kept), std::string(c.size_after - kept, '\0'));
    } else {
      EXPECT_EQ(target, "old");
    }
  }
}

// Records its destruction, to show the order a vector's surplus goes in.
struct Tracked {
  Tracked() = default;
  explicit Tracked(int id, std::vector<int>* log) : id(id), log(log) {}
  // Clearing the source's log keeps a moved-from object silent, so an id is recorded by the object
  // that ended up with it and not by the shells left behind.
  Tracked(Tracked&& other) noexcept : id(other.id), log(other.log) { other.log = nullptr; }
  Tracked& operator=(Tracked&& other) noexcept {
    id = other.id;
    log = other.log;
    other.log = nullptr;
    return *this;
  }
  // Default-made objects have no log and leave no record.
  ~Tracked() {
    if (log != nullptr) log->push_back(id);
  }

  int id = -1;
  std::vector<int>* log = nullptr;
};

TEST(ParcelAllocatorTest, VectorAllocatorDropsSurplusFromTheLastBackwards) {
  std::vector<int> destroyed;
  std::vector<Tracked> vec;
  vec.reserve(5);
  for (int i = 0; i < 5; ++i) vec.emplace_back(i, &destroyed);
  const Tracked* storage = vec.data();

  // Shrinking from 5 to 2 destroys ids 4, 3 and 2 in that order and leaves ids 0 and 1 where they
  // were, in the same storage.
  ASSERT_TRUE(ndk::AParcel_stdVectorExternalAllocator<Tracked>(&vec, 2));
  EXPECT_EQ(destroyed, (std::vector<int>{4, 3, 2}));
  ASSERT_EQ(vec.size(), 2u);
  EXPECT_EQ(vec.data(), storage);
  EXPECT_EQ(vec[1].id, 1);

  // Growing from 2 to 4 keeps ids 0 and 1 and appends default-made elements; the ids dropped
  // before don't come back.
  ASSERT_TRUE(ndk::AParcel_stdVectorExternalAllocator<Tracked>(&vec, 4));
  ASSERT_EQ(vec.size(), 4u);
  EXPECT_EQ(vec[0].id, 0);
  EXPECT_EQ(vec[3].id, -1);  // appended empty

  // A length of -1 means a null array: the call is refused and the vector keeps its 4 elements.
  EXPECT_FALSE(ndk::AParcel_stdVectorExternalAllocator<Tracked>(&vec, -1));
  EXPECT_EQ(vec.size(), 4u);

  // Detaches the survivors, so that destroying vec writes nothing more to the log.
  for (Tracked& t : vec) t.log = nullptr;
}

// Each test gets a parcel of its own, writes to it, rewinds and reads back in the same order. The
// parcel is a member, so it lives longer than the test body's locals.
class ParcelHelperTest : public testing::Test {
 protected:
  AParcel* parcel() { return parcel_.get(); }
  // Writing leaves the position at the end, so reads need this first. A failed ASSERT here returns
  // from rewind only; the test is marked failed but goes on.
  void rewind() { ASSERT_EQ(AParcel_setDataPosition(parcel(), 0), STATUS_OK); }

 private:
  ScopedAParcel parcel_{AParcel_create()};
};

TEST_F(ParcelHelperTest, StringsAndInt32VectorsRoundTrip) {
  // The explicit length of 8 (4 + 1 + 3) takes in the embedded zero; without it the string would
  // end after "with".
  const std::string text("with\0nul", 8);
  const std::vector<int32_t> ints = {1, -2, 3};
  ASSERT_EQ(ndk::AParcel_writeData(parcel(), text), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_writeData(parcel(), std::string()), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_writeData(parcel(), ints), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_writeData(parcel(), std::vector<int32_t>()), STATUS_OK);
  rewind();

  // The targets start with content, so an empty value read back has to clear them to pass.
  std::string read_text = "x";
  std::string read_empty = "not empty";
  std::vector<int32_t> read_ints = {9};
  std::vector<int32_t> read_no_ints = {9};
  ASSERT_EQ(ndk::AParcel_readData(parcel(), &read_text), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_readData(parcel(), &read_empty), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_readData(parcel(), &read_ints), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_readData(parcel(), &read_no_ints), STATUS_OK);
  EXPECT_EQ(read_text, text);
  EXPECT_EQ(read_empty, "");
  EXPECT_EQ(read_ints, ints);
  EXPECT_TRUE(read_no_ints.empty());
}

TEST_F(ParcelHelperTest, NullStringAndNullArrayFailAndKeepTheTarget) {
  // A null pointer with length -1 writes a null value, which is different from an empty string or
  // array.
  ASSERT_EQ(AParcel_writeString(parcel(), nullptr, -1), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32Array(parcel(), nullptr, -1), STATUS_OK);
  rewind();

  std::string text = "kept";
  std::vector<int32_t> ints = {4};
  // Only failure is required here, not a particular status.
  EXPECT_NE(ndk::AParcel_readString(parcel(), &text), STATUS_OK);
  EXPECT_EQ(text, "kept");
  EXPECT_NE(ndk::AParcel_readVector(parcel(), &ints), STATUS_OK);
  EXPECT_EQ(ints, std::vector<int32_t>{4});
}

TEST_F(ParcelHelperTest, RequiredBinderRefusesNullBothWays) {
  // The refused write must leave nothing in the parcel: the first read below expects the null
  // written next, and the second expects the binder.
  EXPECT_EQ(ndk::AParcel_writeRequiredStrongBinder(parcel(), SpAIBinder()), STATUS_UNEXPECTED_NULL);
  ASSERT_EQ(AParcel_writeStrongBinder(parcel(), nullptr), STATUS_OK);
  SpAIBinder binder(AIBinder_new(plainClass(), nullptr));  // the parcel outlives this body
  ASSERT_EQ(ndk::AParcel_writeRequiredStrongBinder(parcel(), binder), STATUS_OK);
  rewind();

  // Starts out holding a binder, to show that the refused read doesn't touch its target.
  SpAIBinder read = binder;
  EXPECT_EQ(ndk::AParcel_readRequiredStrongBinder(parcel(), &read), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(read, binder);
  // Emptied first, so that the equality below can only come from the parcel.
  read = SpAIBinder();
  ASSERT_EQ(ndk::AParcel_readRequiredStrongBinder(parcel(), &read), STATUS_OK);
  EXPECT_EQ(read, binder);
}

TEST_F(ParcelHelperTest, RequiredDescriptorRefusesNullAndTheReaderOwnsWhatItGets) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ScopedFileDescriptor read_end(fds[0]);
  ScopedFileDescriptor write_end(fds[1]);
  EXPECT_EQ(ndk::AParcel_writeRequiredParcelFileDescriptor(parcel(), ScopedFileDescriptor()),
            STATUS_UNEXPECTED_NULL);
  // The plain call accepts -1 as a null descriptor, which gives the required reader something to
  // refuse. That failed read still uses up the entry, so the next one reaches the real descriptor.
  ASSERT_EQ(AParcel_writeParcelFileDescriptor(parcel(), -1), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_writeRequiredParcelFileDescriptor(parcel(), write_end), STATUS_OK);
  rewind();

  ScopedFileDescriptor received;
  EXPECT_EQ(ndk::AParcel_readRequiredParcelFileDescriptor(parcel(), &received),
            STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(received.get(), -1);
  ASSERT_EQ(ndk::AParcel_readRequiredParcelFileDescriptor(parcel(), &received), STATUS_OK);
  ASSERT_GE(received.get(), 0);
  // The reader gets a descriptor of its own, while write_end stays open and owned by the test.
  EXPECT_NE(received.get(), write_end.get());

  // A byte written through the received descriptor comes out of read_end, so both belong to the
  // same pipe. The ASSERT matters: without a byte in the pipe, the read below would block, as
  // write ends are still open.
  ASSERT_EQ(write(received.get(), "q", 1), 1);
  char byte = 0;
  ASSERT_EQ(read(read_end.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'q');
}

}  // namespace
