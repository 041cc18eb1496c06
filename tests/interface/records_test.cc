// The three records and NativeHandle on the wire: the envelope's checks, version skew in both
// directions, in-place decoding, and the order in which descriptors are closed.
//
// Bytes that matter are laid down by hand with AParcel_writeInt32; everything else goes
// through the real writers, so nothing here depends on the parcel's layout of strings,
// arrays or descriptors.

// This file defines syslog itself; fortified headers would define it inline first.
#undef _FORTIFY_SOURCE

#include <aidl/android/hardware/common/NativeHandle.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/OfflineAlgoVersionResult.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/VnOffLineAlgoData.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/VnOffLineAlgoParam.h>
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/proc_self.h"

// syslog is interposed for the whole test binary: lines are kept while a SyslogCapture is
// alive and passed on to the real log otherwise.
namespace {

// Equality compares both priority and text, so a test can compare a whole vector of lines and
// thereby check the order and number of failed closes in one expectation.
struct LogLine {
  int priority;
  std::string text;
  bool operator==(const LogLine& rhs) const { return priority == rhs.priority && text == rhs.text; }
};

// GoogleTest finds this by argument-dependent lookup, so a failed comparison prints the lines as
// text instead of raw bytes.
void PrintTo(const LogLine& line, std::ostream* os) {
  *os << "{" << line.priority << ", \"" << line.text << "\"}";
}

// Guards g_log as well as the vector it points at, because syslog may be called from any thread of
// the binary.
std::mutex g_log_mutex;
// Null while nothing is captured; otherwise it points at the live capture's own vector. There is
// one slot, so at most one SyslogCapture may be alive at a time: a second would take over the
// first one's lines and clear the pointer when it ends.
std::vector<LogLine>* g_log = nullptr;

// Both syslog entry points end here. Each path uses the argument list exactly once, which matters
// because a va_list cannot be walked again after vsnprintf has consumed it.
void logLine(int priority, const char* format, va_list args) {
  {
    // The inner block releases the lock before the real log is written, so slow logging does not
    // hold up other threads.
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_log != nullptr) {
      // Longer messages are cut to 511 characters. The expected close failures are far shorter:
      // "Could not close FD 900007: " followed by the error text.
      char text[512];
      vsnprintf(text, sizeof(text), format, args);
      g_log->push_back({priority, text});
      return;
    }
  }
  // Calls vsyslog, which is not replaced here; calling syslog would come straight back into this
  // function.
  vsyslog(priority, format, args);
}

// Collects log lines for as long as it lives. Declare it outside the block whose destructors are
// to be observed, so that it still exists when they log.
class SyslogCapture {
 public:
  SyslogCapture() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log = &lines_;
  }
  ~SyslogCapture() {
    // Clearing the pointer under the lock, before lines_ is destroyed, keeps a late syslog call
    // from appending to a dead vector.
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log = nullptr;
  }
  // Returns a copy taken under the lock, so the caller can compare it while other threads go on
  // logging.
  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return lines_;
  }

 private:
  std::vector<LogLine> lines_;
};

}  // namespace

// Has C linkage and sits outside the unnamed namespace, so that calls to the C library's syslog
// bind to this definition instead.
extern "C" void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logLine(priority, format, args);
  va_end(args);
}

// What syslog becomes under _FORTIFY_SOURCE.
extern "C" void __syslog_chk(int priority, int /*flag*/, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logLine(priority, format, args);
  va_end(args);
}

namespace {

using ::aidl::android::hardware::common::NativeHandle;
using ::aidl::vendor::vaurn::hardware::offlinealgo::OfflineAlgoVersionResult;
using ::aidl::vendor::vaurn::hardware::offlinealgo::VnOffLineAlgoData;
using ::aidl::vendor::vaurn::hardware::offlinealgo::VnOffLineAlgoParam;

// Written right behind an envelope. Reading it back shows that the reader stopped exactly at the
// envelope's end, neither short of it nor beyond.
constexpr int32_t kSentinel = 0x5EED;
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// Descriptor numbers far above any open one: closing them fails with EBADF, and the log
// line that failure produces shows the order in which a handle closed them.
constexpr int kUnopened = 900000;

// The line expected when closing fd fails. The error text comes from strerror, not from a literal,
// so it follows the wording of the C library in use.
std::string closeFailure(int fd) {
  return "Could not close FD " + std::to_string(fd) + ": " + strerror(EBADF);
}

// F_GETFD changes nothing and fails on a closed number. Numbers are reused, so check before
// anything else opens a descriptor that could receive the same one.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Compares device and inode, which duplicates share although their numbers differ. Both ends of
// one pipe share an inode too, so this tells pipes apart but not the read end from the write end.
bool sameFile(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A pipe whose ends the test owns until it hands them to a handle.
struct Pipe {
  // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
  // There is no destructor: an end that no handle takes over must be closed by the test itself.
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  int fds[2] = {-1, -1};
};

// Owns one AParcel and checks the status of each step. Reading and writing share a single
// position, so a test has to seek back to the start of what it wrote before it reads.
class Parcel {
 public:
  AParcel* get() const { return parcel_.get(); }
  // ASSERT needs a void function and leaves only this helper on failure; the calling test carries
  // on, marked as failed.
  void writeInt(int32_t value) { ASSERT_EQ(AParcel_writeInt32(get(), value), STATUS_OK); }
  // Returns a value, so it can use only EXPECT. If the read fails, the failure is recorded and the
  // test goes on.
  int32_t readInt() {
    int32_t value = 0;
    EXPECT_EQ(AParcel_readInt32(get(), &value), STATUS_OK);
    return value;
  }
  int32_t position() const { return AParcel_getDataPosition(get()); }
  void seek(int32_t position) { ASSERT_EQ(AParcel_setDataPosition(get(), position), STATUS_OK); }
  // Overwrites the int32 at `at` and comes back to where it was.
  void patchInt(int32_t at, int32_t value) {
    // An envelope's size is known only after its fields are written, so tests write 0 first and
    // patch it later. Going back to the old position lets further writes append instead of
    // overwriting the fields.
    const int32_t here = position();
    seek(at);
    writeInt(value);
    seek(here);
  }

 private:
  ndk::ScopedAParcel parcel_{AParcel_create()};
};

NativeHandle handleWithInts(std::vector<int32_t> ints) {
  NativeHandle handle;
  handle.ints = std::move(ints);
  return handle;
}

// The handle takes ownership of fd and closes it on destruction, so the caller must not close it
// as well.
NativeHandle handleWithFd(int fd) {
  NativeHandle handle;
  handle.fds.emplace_back(fd);
  return handle;
}

// Records holding values without descriptors, so that two fills compare equal.
template <typename T>
T filled();

template <>
OfflineAlgoVersionResult filled() {
  return OfflineAlgoVersionResult{"old text 1", "old text 2"};
}

template <>
VnOffLineAlgoParam filled() {
  VnOffLineAlgoParam param;
  param.handle1 = handleWithInts({1, 2});
  param.handle2 = handleWithInts({3});
  return param;
}

// Two handles, against the single one in other(), so reading other() over this record has to
// shrink the array as well as replace the values.
template <>
VnOffLineAlgoData filled() {
  VnOffLineAlgoData data;
  data.handles.push_back(handleWithInts({9, 8}));
  data.handles.push_back(handleWithInts({}));
  data.handle1 = handleWithInts({1});
  data.handle2 = handleWithInts({2, 3});
  return data;
}

// Different values, for writing over a filled record.
template <typename T>
T other();

// The empty second string checks that a read clears old text and does not treat an empty value as
// missing.
template <>
OfflineAlgoVersionResult other() {
  return OfflineAlgoVersionResult{"new 1", ""};
}

// Against filled(), handle1 goes from two ints to one and handle2 from one to three, so a read
// over it must both shrink and grow.
template <>
VnOffLineAlgoParam other() {
  VnOffLineAlgoParam param;
  param.handle1 = handleWithInts({-5});
  param.handle2 = handleWithInts({6, 7, 8});
  return param;
}

// handle1 stays empty here, so reading this over filled() must drop the old value {1}.
template <>
VnOffLineAlgoData other() {
  VnOffLineAlgoData data;
  data.handles.push_back(handleWithInts({4}));
  data.handle2 = handleWithInts({5});
  return data;
}

// The envelope rules hold for every record.
template <typename T>
class RecordEnvelopeTest : public testing::Test {};

using RecordTypes = testing::Types<OfflineAlgoVersionResult, VnOffLineAlgoParam, VnOffLineAlgoData>;
TYPED_TEST_SUITE(RecordEnvelopeTest, RecordTypes);

// Starting from a record full of other values exposes a member that the reader skips or appends
// to; starting from an empty one would not.
TYPED_TEST(RecordEnvelopeTest, RoundTripIntoAFilledRecordReplacesEveryMember) {
  Parcel parcel;
  const TypeParam written = other<TypeParam>();
  ASSERT_EQ(written.writeToParcel(parcel.get()), STATUS_OK);
  const int32_t end = parcel.position();
  parcel.seek(0);

  TypeParam read = filled<TypeParam>();
  ASSERT_EQ(read.readFromParcel(parcel.get()), STATUS_OK);
  EXPECT_TRUE(read == written);
  EXPECT_EQ(parcel.position(), end);
}

TYPED_TEST(RecordEnvelopeTest, SizeFieldCountsFromItsOwnFirstByteToTheLastField) {
  Parcel parcel;
  parcel.writeInt(kSentinel);  // the envelope need not start at 0
  const int32_t start = parcel.position();
  ASSERT_EQ(filled<TypeParam>().writeToParcel(parcel.get()), STATUS_OK);
  const int32_t end = parcel.position();
  // The record's writer leaves nothing behind its last field, so the end of the data is also the
  // end of the envelope.
  EXPECT_EQ(AParcel_getDataSize(parcel.get()), end);

  parcel.seek(start);
  // The size includes its own four bytes and is relative to the envelope. Here the envelope starts
  // at 4, so an absolute end position would come out 4 too large.
  EXPECT_EQ(parcel.readInt(), end - start);
}

// Four bytes are just the size field, which makes this the smallest valid envelope. The read
// succeeds, the members keep their old values, and the sentinel is not mistaken for a first field.
TYPED_TEST(RecordEnvelopeTest, EnvelopeOfSizeFourHoldsNoFields) {
  Parcel parcel;
  parcel.writeInt(4);
  parcel.writeInt(kSentinel);
  parcel.seek(0);

  TypeParam record = filled<TypeParam>();
  ASSERT_EQ(record.readFromParcel(parcel.get()), STATUS_OK);
  EXPECT_TRUE(record == filled<TypeParam>());
  EXPECT_EQ(parcel.position(), 4);
  EXPECT_EQ(parcel.readInt(), kSentinel);
}

// A size below 4 would end the envelope inside its own size field. Three is the nearest invalid
// value, and the others cover zero and negative sizes.
TYPED_TEST(RecordEnvelopeTest, SizeBelowFourIsRejectedBeforeAnyMember) {
  for (int32_t size : {3, 0, -1, std::numeric_limits<int32_t>::min()}) {
    SCOPED_TRACE(size);
    Parcel parcel;
    parcel.writeInt(size);
    // A complete record follows the bad size. A reader that carried on would change the members,
    // and the comparison with filled() would show it.
    ASSERT_EQ(other<TypeParam>().writeToParcel(parcel.get()), STATUS_OK);  // bait
    parcel.seek(0);

    TypeParam record = filled<TypeParam>();
    EXPECT_EQ(record.readFromParcel(parcel.get()), STATUS_BAD_VALUE);
    EXPECT_TRUE(record == filled<TypeParam>());
    EXPECT_EQ(parcel.position(), 4);
  }
}

// The envelope starts at 8, so its end would be 8 + 2147483647, which does not fit an int32.
// Rejection comes after the size alone is consumed, hence position 12, with the members untouched.
TYPED_TEST(RecordEnvelopeTest, EnvelopeEndingPastInt32MaxIsRejected) {
  Parcel parcel;
  parcel.writeInt(0);
  parcel.writeInt(0);
  parcel.writeInt(kInt32Max);
  parcel.seek(8);

  TypeParam record = filled<TypeParam>();
  EXPECT_EQ(record.readFromParcel(parcel.get()), STATUS_BAD_VALUE);
  EXPECT_TRUE(record == filled<TypeParam>());
  EXPECT_EQ(parcel.position(), 12);
}

// The counterpart of the overflow case: 0 + 2147483647 still fits, so the size is accepted
// although it reaches far past the data. The final position is left unchecked.
TYPED_TEST(RecordEnvelopeTest, Int32MaxSizeAtPositionZeroPassesTheBoundCheck) {
  Parcel parcel;
  const TypeParam written = other<TypeParam>();
  ASSERT_EQ(written.writeToParcel(parcel.get()), STATUS_OK);
  parcel.patchInt(0, kInt32Max);
  parcel.seek(0);

  TypeParam record = filled<TypeParam>();
  EXPECT_EQ(record.readFromParcel(parcel.get()), STATUS_OK);
  EXPECT_TRUE(record == written);
}

// The patched size covers the known fields plus three int32 values, 3 * 4 = 12 bytes. The reader
// must jump over these to the sentinel, or the next field in a real parcel would be misread.
TYPED_TEST(RecordEnvelopeTest, LongerEnvelopeFromANewerPeerIsSkippedToItsEnd) {
  Parcel parcel;
  const TypeParam written = other<TypeParam>();
  ASSERT_EQ(written.writeToParcel(parcel.get()), STATUS_OK);
  const int32_t known = parcel.position();
  for (int i = 0; i < 3; ++i) parcel.writeInt(-1);  // 12 bytes of fields we do not know
  parcel.patchInt(0, known + 12);
  parcel.writeInt(kSentinel);
  parcel.seek(0);

  TypeParam record = filled<TypeParam>();
  ASSERT_EQ(record.readFromParcel(parcel.get()), STATUS_OK);
  EXPECT_TRUE(record == written);
  EXPECT_EQ(parcel.position(), known + 12);
  EXPECT_EQ(parcel.readInt(), kSentinel);
}

// AParcel_readData expects a presence marker ahead of the envelope, which writeToParcel alone does
// not write, so the test lays it down by hand. For 0 the read stops after these four bytes and
// leaves the record as it was.
TYPED_TEST(RecordEnvelopeTest, ZeroMarkerIsUnexpectedNullAndAnyOtherMarkerMeansPresent) {
  struct Case {
    int32_t marker;
    binder_status_t expected;
  };
  for (const Case& c : {Case{0, STATUS_UNEXPECTED_NULL}, Case{1, STATUS_OK}, Case{7, STATUS_OK}}) {
    SCOPED_TRACE(c.marker);
    Parcel parcel;
    parcel.writeInt(c.marker);
    const TypeParam written = other<TypeParam>();
    ASSERT_EQ(written.writeToParcel(parcel.get()), STATUS_OK);
    parcel.seek(0);

    TypeParam record = filled<TypeParam>();
    EXPECT_EQ(ndk::AParcel_readData(parcel.get(), &record), c.expected);
    if (c.expected == STATUS_OK) {
      EXPECT_TRUE(record == written);
    } else {
      EXPECT_TRUE(record == filled<TypeParam>());
      EXPECT_EQ(parcel.position(), 4);
    }
  }
}

TEST(OfflineAlgoVersionResultTest, EmptyStringsRoundTrip) {
  Parcel parcel;
  ASSERT_EQ(OfflineAlgoVersionResult{}.writeToParcel(parcel.get()), STATUS_OK);
  parcel.seek(0);
  OfflineAlgoVersionResult record = filled<OfflineAlgoVersionResult>();
  ASSERT_EQ(record.readFromParcel(parcel.get()), STATUS_OK);
  EXPECT_EQ(record.text1, "");
  EXPECT_EQ(record.text2, "");
}

// The envelope starts at 0, so the position after the third string is also its size. Both known
// strings are read and the reader then moves past the third to the sentinel.
TEST(OfflineAlgoVersionResultTest, ThirdStringFromANewerPeerIsSkipped) {
  Parcel parcel;
  parcel.writeInt(0);
  ASSERT_EQ(ndk::AParcel_writeString(parcel.get(), std::string("a")), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_writeString(parcel.get(), std::string("bc")), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_writeString(parcel.get(), std::string("unknown third")), STATUS_OK);
  parcel.patchInt(0, parcel.position());
  parcel.writeInt(kSentinel);
  parcel.seek(0);

  OfflineAlgoVersionResult record;
  ASSERT_EQ(record.readFromParcel(parcel.get()), STATUS_OK);
  EXPECT_EQ(record.text1, "a");
  EXPECT_EQ(record.text2, "bc");
  EXPECT_EQ(parcel.readInt(), kSentinel);
}

// A field that an older peer does not send keeps the value the record held before the read; it is
// not reset to empty. Callers that reuse a record will see that old value.
TEST(OfflineAlgoVersionResultTest, EnvelopeEndingAfterTheFirstStringKeepsTheSecond) {
  Parcel parcel;
  parcel.writeInt(0);
  ASSERT_EQ(ndk::AParcel_writeString(parcel.get(), std::string("older peer")), STATUS_OK);
  parcel.patchInt(0, parcel.position());
  parcel.seek(0);

  OfflineAlgoVersionResult record = filled<OfflineAlgoVersionResult>();
  ASSERT_EQ(record.readFromParcel(parcel.get()), STATUS_OK);
  EXPECT_EQ(record.text1, "older peer");
  EXPECT_EQ(record.text2, "old text 2");
}

// The end is checked before a field starts, not while it is read. With size 8, text1 starts at 4
// and is read whole, which takes the position past 8. So text2 is not started, and the position
// goes back to 8, inside the string's bytes.
TEST(OfflineAlgoVersionResultTest, FieldStartingInsideTheEnvelopeIsReadWhole) {
  Parcel parcel;
  ASSERT_EQ(other<OfflineAlgoVersionResult>().writeToParcel(parcel.get()), STATUS_OK);
  parcel.patchInt(0, 8);  // ends 4 bytes into text1
  parcel.seek(0);

  OfflineAlgoVersionResult record = filled<OfflineAlgoVersionResult>();
  ASSERT_EQ(record.readFromParcel(parcel.get()), STATUS_OK);
  EXPECT_EQ(record.text1, "new 1");
  EXPECT_EQ(record.text2, "old text 2");
  EXPECT_EQ(parcel.position(), 8);
}

// A length of -1 with a null pointer writes a null string, which a plain std::string cannot take.
// The read does not roll back: text1 already has its new value while text2 keeps the old one.
TEST(OfflineAlgoVersionResultTest, NullSecondStringFailsAfterTheFirstWasRead) {
  Parcel parcel;
  parcel.writeInt(0);
  ASSERT_EQ(ndk::AParcel_writeString(parcel.get(), std::string("first")), STATUS_OK);
  ASSERT_EQ(AParcel_writeString(parcel.get(), nullptr, -1), STATUS_OK);
  parcel.patchInt(0, parcel.position());
  parcel.seek(0);

  OfflineAlgoVersionResult record = filled<OfflineAlgoVersionResult>();
  EXPECT_NE(record.readFromParcel(parcel.get()), STATUS_OK);
  EXPECT_EQ(record.text1, "first");
  EXPECT_EQ(record.text2, "old text 2");
}

// The array goes from three results to one: the last two disappear and the first is overwritten
// with {"x", "y"}.
TEST(OfflineAlgoVersionResultTest, ShorterArrayDropsTrailingResultsAndOverwritesTheRest) {
  Parcel parcel;
  const std::vector<OfflineAlgoVersionResult> written = {{"x", "y"}};
  ASSERT_EQ(ndk::AParcel_writeData(parcel.get(), written), STATUS_OK);
  parcel.seek(0);

  std::vector<OfflineAlgoVersionResult> results = {{"a", "b"}, {"c", "d"}, {"e", "f"}};
  ASSERT_EQ(ndk::AParcel_readData(parcel.get(), &results), STATUS_OK);
  EXPECT_EQ(results, written);
}

TEST(OfflineAlgoVersionResultTest, IsCopyable) {
  const OfflineAlgoVersionResult original{"1", "2"};
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is tested
  OfflineAlgoVersionResult copy = original;
  EXPECT_EQ(copy, original);
}

// NativeHandle.

TEST(NativeHandleTest, DestructionClosesFromTheLastDescriptorAndSkipsEmptyEntries) {
  // The capture is created before the inner block, so it is still alive when the handle is
  // destroyed at the block's end.
  SyslogCapture capture;
  {
    NativeHandle handle;
    handle.fds.emplace_back(kUnopened + 5);
    // An entry of -1 owns nothing, so no close is tried and no line appears for it between 900007
    // and 900005.
    handle.fds.emplace_back(-1);
    handle.fds.emplace_back(kUnopened + 7);
    handle.ints = {1, 2};
  }
  EXPECT_EQ(capture.lines(), (std::vector<LogLine>{{LOG_ERR, closeFailure(kUnopened + 7)},
                                                   {LOG_ERR, closeFailure(kUnopened + 5)}}));
}

// Closing runs from the last entry: the write end, then 900007, which fails, then the skipped -1,
// then the read end. Finding both ends closed shows that the failure did not stop the loop.
TEST(NativeHandleTest, FailedCloseIsLoggedOnceAndTheOthersAreStillClosed) {
  Pipe pipe;
  SyslogCapture capture;
  {
    NativeHandle handle;
    handle.fds.emplace_back(pipe.fds[0]);
    handle.fds.emplace_back(-1);
    handle.fds.emplace_back(kUnopened + 7);
    handle.fds.emplace_back(pipe.fds[1]);
  }
  EXPECT_EQ(capture.lines(), (std::vector<LogLine>{{LOG_ERR, closeFailure(kUnopened + 7)}}));
  EXPECT_FALSE(isOpen(pipe.fds[0]));
  EXPECT_FALSE(isOpen(pipe.fds[1]));
}

TEST(NativeHandleTest, DescriptorsAndIntsRoundTripAndTheReaderOwnsWhatItGets) {
  // Taken before anything is opened. The inner block destroys the writer, the parcel and the
  // reader, so the count must return to this value if each descriptor was closed.
  const int baseline = testing_support::CountOpenFds();
  {
    Pipe pipe;
    NativeHandle written;
    written.fds.emplace_back(pipe.fds[0]);
    written.fds.emplace_back(-1);
    written.fds.emplace_back(pipe.fds[1]);
    written.ints = {7, -1, kInt32Max};

    Parcel parcel;
    ASSERT_EQ(ndk::AParcel_writeData(parcel.get(), written), STATUS_OK);
    parcel.seek(0);
    NativeHandle read;
    ASSERT_EQ(ndk::AParcel_readData(parcel.get(), &read), STATUS_OK);

    ASSERT_EQ(read.fds.size(), 3u);
    EXPECT_TRUE(sameFile(read.fds[0].get(), pipe.fds[0]));
    EXPECT_EQ(read.fds[1].get(), -1);
    EXPECT_TRUE(sameFile(read.fds[2].get(), pipe.fds[1]));
    // The writer still holds its descriptors, so a received one must have a number of its own;
    // sharing a number would mean two owners closing it.
    EXPECT_NE(read.fds[0].get(), pipe.fds[0]);
    EXPECT_EQ(read.ints, written.ints);

    // The received descriptors work on their own.
    ASSERT_EQ(write(read.fds[2].get(), "z", 1), 1);
    char byte = 0;
    // The local handle named read hides the C function, so the call needs the global scope prefix.
    ASSERT_EQ(::read(read.fds[0].get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'z');
  }
  EXPECT_EQ(testing_support::CountOpenFds(), baseline);
}

// The writer's handle is destroyed before the read, so the parcel must keep the descriptor open by
// itself. The parcel in turn goes away before the final count, which leaves just the one received
// descriptor.
TEST(NativeHandleTest, ReadingOverAHandleClosesTheDescriptorsItHeld) {
  const int baseline = testing_support::CountOpenFds();
  NativeHandle handle;
  {
    Parcel parcel;
    {
      Pipe incoming;
      NativeHandle written = handleWithFd(incoming.fds[0]);
      ASSERT_EQ(written.writeToParcel(parcel.get()), STATUS_OK);
      // No handle took over the write end, so it is closed here; otherwise it would upset the
      // count at the end.
      close(incoming.fds[1]);
    }
    parcel.seek(0);

    Pipe held;
    handle.fds.emplace_back(held.fds[0]);
    handle.fds.emplace_back(held.fds[1]);
    ASSERT_EQ(handle.readFromParcel(parcel.get()), STATUS_OK);
  }
  ASSERT_EQ(handle.fds.size(), 1u);
  EXPECT_TRUE(isOpen(handle.fds[0].get()));
  // Only the received descriptor is left: both held ones were closed.
  EXPECT_EQ(testing_support::CountOpenFds(), baseline + 1);
}

TEST(NativeHandleTest, MoveTransfersOwnershipAndAssignmentClosesWhatWasHeld) {
  Pipe pipe;
  NativeHandle first = handleWithFd(pipe.fds[0]);
  NativeHandle second(std::move(first));
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is tested
  EXPECT_TRUE(first.fds.empty());
  ASSERT_EQ(second.fds.size(), 1u);
  EXPECT_EQ(second.fds[0].get(), pipe.fds[0]);

  // Assignment must close the descriptor that second held before, pipe.fds[0], and keep the one it
  // receives, pipe.fds[1], open.
  second = handleWithFd(pipe.fds[1]);
  EXPECT_FALSE(isOpen(pipe.fds[0]));
  EXPECT_TRUE(isOpen(pipe.fds[1]));
}

// The bare int32 stands in the place of an array's length. Zero is a valid length that empties the
// vector, while -1 is refused and leaves both old handles with their ints.
TEST(NativeHandleTest, ArrayCountsZeroAndMinusOne) {
  struct Case {
    const char* name;
    int32_t count;
    bool ok;
    size_t size_after;
  };
  for (const Case& c : {Case{"zero empties", 0, true, 0}, Case{"negative refused", -1, false, 2}}) {
    SCOPED_TRACE(c.name);
    Parcel parcel;
    parcel.writeInt(c.count);
    parcel.seek(0);
    std::vector<NativeHandle> handles;
    handles.push_back(handleWithInts({1}));
    handles.push_back(handleWithInts({2}));

    // Compares success with success, so the test does not depend on which error code a negative
    // count gives.
    EXPECT_EQ(ndk::AParcel_readData(parcel.get(), &handles) == STATUS_OK, c.ok);
    ASSERT_EQ(handles.size(), c.size_after);
    if (c.size_after == 2) {
      EXPECT_EQ(handles[0].ints, std::vector<int32_t>{1});
      EXPECT_EQ(handles[1].ints, std::vector<int32_t>{2});
    }
  }
}

// Five handles are read down to two. Entries 4, 3 and 2 hold unopened numbers, so the log shows
// them destroyed in that order, while entries 0 and 1 are overwritten where they stand.
TEST(NativeHandleTest, ShorterArrayDestroysSurplusFromTheLastAndReadsTheRestInPlace) {
  Parcel parcel;
  std::vector<NativeHandle> written;
  written.push_back(handleWithInts({10}));
  written.push_back(handleWithInts({11, 12}));
  ASSERT_EQ(ndk::AParcel_writeData(parcel.get(), written), STATUS_OK);
  parcel.seek(0);

  std::vector<NativeHandle> handles;
  handles.push_back(handleWithInts({0}));
  handles.push_back(handleWithInts({1}));
  for (int i = 2; i < 5; ++i) handles.push_back(handleWithFd(kUnopened + i));
  const NativeHandle* storage = handles.data();

  // Starts after the vector is filled, so the lines it holds come from the read alone.
  SyslogCapture capture;
  ASSERT_EQ(ndk::AParcel_readData(parcel.get(), &handles), STATUS_OK);
  EXPECT_EQ(capture.lines(), (std::vector<LogLine>{{LOG_ERR, closeFailure(kUnopened + 4)},
                                                   {LOG_ERR, closeFailure(kUnopened + 3)},
                                                   {LOG_ERR, closeFailure(kUnopened + 2)}}));
  EXPECT_EQ(handles, written);
  EXPECT_EQ(handles.data(), storage);  // read over in place
}

// Handle-carrying records.

TEST(VnOffLineAlgoParamTest, RoundTripKeepsDescriptorCountsAndInts) {
  Pipe pipe;
  VnOffLineAlgoParam written;
  written.handle1.fds.emplace_back(pipe.fds[0]);
  written.handle1.ints = {1, 2, 3};
  written.handle2.fds.emplace_back(pipe.fds[1]);
  written.handle2.fds.emplace_back(-1);
  written.handle2.ints = {-4};

  Parcel parcel;
  ASSERT_EQ(ndk::AParcel_writeData(parcel.get(), written), STATUS_OK);
  parcel.seek(0);
  VnOffLineAlgoParam read;
  ASSERT_EQ(ndk::AParcel_readData(parcel.get(), &read), STATUS_OK);

  ASSERT_EQ(read.handle1.fds.size(), 1u);
  ASSERT_EQ(read.handle2.fds.size(), 2u);
  EXPECT_TRUE(sameFile(read.handle1.fds[0].get(), pipe.fds[0]));
  EXPECT_TRUE(sameFile(read.handle2.fds[0].get(), pipe.fds[1]));
  EXPECT_EQ(read.handle2.fds[1].get(), -1);
  EXPECT_EQ(read.handle1.ints, written.handle1.ints);
  EXPECT_EQ(read.handle2.ints, written.handle2.ints);
}

// C++ destroys members in reverse order of declaration, so this pins handle1 as declared before
// handle2. Swapping the two fields in the record would break it.
TEST(VnOffLineAlgoParamTest, DestructionClosesHandle2BeforeHandle1) {
  SyslogCapture capture;
  {
    VnOffLineAlgoParam param;
    param.handle1 = handleWithFd(kUnopened + 1);
    param.handle2 = handleWithFd(kUnopened + 2);
  }
  EXPECT_EQ(capture.lines(), (std::vector<LogLine>{{LOG_ERR, closeFailure(kUnopened + 2)},
                                                   {LOG_ERR, closeFailure(kUnopened + 1)}}));
}

// Members go in reverse order of declaration, which puts the array last. The C++ standard does not
// fix the order of elements within a vector, so 900011 before 900010 is checked separately by the
// last two lines.
TEST(VnOffLineAlgoDataTest, DestructionClosesHandle2ThenHandle1ThenHandlesFromTheLast) {
  SyslogCapture capture;
  {
    VnOffLineAlgoData data;
    data.handles.push_back(handleWithFd(kUnopened + 10));
    data.handles.push_back(handleWithFd(kUnopened + 11));
    data.handle1 = handleWithFd(kUnopened + 1);
    data.handle2 = handleWithFd(kUnopened + 2);
  }
  EXPECT_EQ(capture.lines(), (std::vector<LogLine>{{LOG_ERR, closeFailure(kUnopened + 2)},
                                                   {LOG_ERR, closeFailure(kUnopened + 1)},
                                                   {LOG_ERR, closeFailure(kUnopened + 11)},
                                                   {LOG_ERR, closeFailure(kUnopened + 10)}}));
}

// Checks both the numbers and that they are open: the read must neither close the record's
// descriptors nor replace them with duplicates.
TEST(VnOffLineAlgoDataTest, EnvelopeOfSizeFourKeepsTheRecordsOpenDescriptors) {
  Pipe pipe;
  VnOffLineAlgoData data;
  data.handles.push_back(handleWithFd(pipe.fds[0]));
  data.handle1 = handleWithFd(pipe.fds[1]);

  Parcel parcel;
  parcel.writeInt(4);
  parcel.seek(0);
  ASSERT_EQ(data.readFromParcel(parcel.get()), STATUS_OK);
  ASSERT_EQ(data.handles.size(), 1u);
  EXPECT_EQ(data.handles[0].fds[0].get(), pipe.fds[0]);
  EXPECT_EQ(data.handle1.fds[0].get(), pipe.fds[1]);
  EXPECT_TRUE(isOpen(pipe.fds[0]));
  EXPECT_TRUE(isOpen(pipe.fds[1]));
}

// The envelope ends after the array, so handles is replaced while handle1 and handle2 keep the
// very descriptors they held.
TEST(VnOffLineAlgoDataTest, OlderPeerSendingOnlyHandlesLeavesTheSingleHandlesOpenAndOwned) {
  Parcel parcel;
  parcel.writeInt(0);
  std::vector<NativeHandle> sent;
  sent.push_back(handleWithInts({42}));
  ASSERT_EQ(ndk::AParcel_writeData(parcel.get(), sent), STATUS_OK);
  parcel.patchInt(0, parcel.position());
  parcel.writeInt(kSentinel);
  parcel.seek(0);

  Pipe pipe;
  VnOffLineAlgoData data;
  data.handle1 = handleWithFd(pipe.fds[0]);
  data.handle2 = handleWithFd(pipe.fds[1]);
  ASSERT_EQ(data.readFromParcel(parcel.get()), STATUS_OK);
  EXPECT_EQ(data.handles, sent);
  EXPECT_EQ(data.handle1.fds[0].get(), pipe.fds[0]);
  EXPECT_EQ(data.handle2.fds[0].get(), pipe.fds[1]);
  EXPECT_TRUE(isOpen(pipe.fds[0]));
  EXPECT_EQ(parcel.readInt(), kSentinel);

  // Assigning an empty record closes both ends, which shows that the record still owned them after
  // the partial read.
  data = VnOffLineAlgoData();
  EXPECT_FALSE(isOpen(pipe.fds[0]));
  EXPECT_FALSE(isOpen(pipe.fds[1]));
}

// The handle with 77 behind the zero marker would land in handle2 if the reader went on. Instead
// the read stops with handles already emptied and both single handles still holding their old
// values.
TEST(VnOffLineAlgoDataTest, ZeroHandle1MarkerFailsAfterHandlesWereRead) {
  Parcel parcel;
  parcel.writeInt(0);
  ASSERT_EQ(ndk::AParcel_writeData(parcel.get(), std::vector<NativeHandle>()), STATUS_OK);
  parcel.writeInt(0);  // handle1 missing
  ASSERT_EQ(ndk::AParcel_writeData(parcel.get(), handleWithInts({77})), STATUS_OK);
  parcel.patchInt(0, parcel.position());
  parcel.seek(0);

  VnOffLineAlgoData data = filled<VnOffLineAlgoData>();
  EXPECT_EQ(data.readFromParcel(parcel.get()), STATUS_UNEXPECTED_NULL);
  EXPECT_TRUE(data.handles.empty());
  EXPECT_EQ(data.handle1, filled<VnOffLineAlgoData>().handle1);
  EXPECT_EQ(data.handle2, filled<VnOffLineAlgoData>().handle2);
}

// The count of zero is inside the envelope, so the array is really emptied, unlike in an envelope
// of size four, where the record keeps its handles.
TEST(VnOffLineAlgoDataTest, ZeroHandlesCountClosesTheSecondHandleThenTheFirst) {
  Parcel parcel;
  parcel.writeInt(0);
  ASSERT_EQ(ndk::AParcel_writeData(parcel.get(), std::vector<NativeHandle>()), STATUS_OK);
  parcel.patchInt(0, parcel.position());
  parcel.seek(0);

  VnOffLineAlgoData data;
  data.handles.push_back(handleWithFd(kUnopened + 20));
  data.handles.push_back(handleWithFd(kUnopened + 21));
  // Created after the record, so it is destroyed first; the handles must therefore be closed by
  // the read itself to appear in it.
  SyslogCapture capture;
  ASSERT_EQ(data.readFromParcel(parcel.get()), STATUS_OK);
  EXPECT_TRUE(data.handles.empty());
  EXPECT_EQ(capture.lines(), (std::vector<LogLine>{{LOG_ERR, closeFailure(kUnopened + 21)},
                                                   {LOG_ERR, closeFailure(kUnopened + 20)}}));
}

// Two pipes are used so that sameFile can tell handle2's descriptors from those in handles and
// handle1. The block's end releases the writer, parcel and reader before the count is compared
// with the baseline.
TEST(VnOffLineAlgoDataTest, FullRoundTripCarriesEveryDescriptorWithoutLeaks) {
  const int baseline = testing_support::CountOpenFds();
  {
    Pipe a;
    Pipe b;
    VnOffLineAlgoData written;
    written.handles.push_back(handleWithFd(a.fds[0]));
    written.handles.push_back(handleWithInts({3, 4}));
    written.handle1 = handleWithFd(a.fds[1]);
    written.handle2.fds.emplace_back(b.fds[0]);
    written.handle2.fds.emplace_back(b.fds[1]);

    Parcel parcel;
    ASSERT_EQ(ndk::AParcel_writeData(parcel.get(), written), STATUS_OK);
    parcel.seek(0);
    VnOffLineAlgoData read;
    ASSERT_EQ(ndk::AParcel_readData(parcel.get(), &read), STATUS_OK);

    ASSERT_EQ(read.handles.size(), 2u);
    ASSERT_EQ(read.handles[0].fds.size(), 1u);
    EXPECT_TRUE(sameFile(read.handles[0].fds[0].get(), a.fds[0]));
    EXPECT_EQ(read.handles[1].ints, (std::vector<int32_t>{3, 4}));
    ASSERT_EQ(read.handle1.fds.size(), 1u);
    EXPECT_TRUE(sameFile(read.handle1.fds[0].get(), a.fds[1]));
    ASSERT_EQ(read.handle2.fds.size(), 2u);
    EXPECT_TRUE(sameFile(read.handle2.fds[1].get(), b.fds[1]));
  }
  EXPECT_EQ(testing_support::CountOpenFds(), baseline);
}

}  // namespace
