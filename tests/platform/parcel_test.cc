// Parcels: layout and positions, overwrites, limits, hostile lengths, binder and descriptor
// ownership, and the checks on received messages.
#include "parcel/parcel.h"

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/parcel_ptr.h"
#include "support/proc_self.h"

namespace {

using binder_host::ByteBuffer;
using binder_host::kMaxParcelBytes;
using binder_host::ParcelFd;
using binder_host::ParcelObject;
using binder_host::StoreWord32;
using binder_host::UniqueFd;

// The static is defined on the first call and reused after that, so the test binders here share
// one class. The create callback hands its argument back as the user data, which is null for these
// binders, so the destroy callback has nothing to release.
AIBinder_Class* TestClass() {
  static AIBinder_Class* clazz = AIBinder_Class_define(
      "test.parcel.IObject", [](void* args) { return args; }, [](void*) {},
      [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
        // The cast fixes the lambda's deduced return type. Without it the type would be that of
        // the enum constant, and the lambda would no longer convert to the transaction callback's
        // function pointer type.
        return static_cast<binder_status_t>(STATUS_UNKNOWN_TRANSACTION);
      });
  return clazz;
}

// A binder the caller owns one strong reference to.
AIBinder* NewTestBinder() { return AIBinder_new(TestClass(), nullptr); }

using testing_support::ParcelPtr;

using testing_support::NewParcel;

// A parcel holding exactly these words, positioned at 0.
ParcelPtr ParcelOfWords(const std::vector<uint32_t>& words) {
  ParcelPtr parcel = NewParcel();
  // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
  // function that returns a parcel.
  for (uint32_t word : words) EXPECT_EQ(AParcel_writeUint32(parcel.get(), word), STATUS_OK);
  // The writes leave the position at the end, so it is moved back for reads to start at the first
  // word.
  EXPECT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  return parcel;
}

// Gives the words in the host's byte order, the same layout the parcels under test are compared
// with.
std::vector<uint8_t> BytesOfWords(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  // An empty vector may have a null data pointer, which must not reach memcpy even with a size of
  // zero.
  if (!words.empty()) memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

ByteBuffer BufferOfWords(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes = BytesOfWords(words);
  return ByteBuffer::CopyOf(bytes.data(), bytes.size());
}

// Takes a copy of the contents, so that a test can compare them with a vector in one expectation.
std::vector<uint8_t> Bytes(const AParcel& parcel) {
  return std::vector<uint8_t>(parcel.data().begin(), parcel.data().end());
}

using testing_support::CountOpenFds;
using testing_support::IsOpen;

UniqueFd OpenDevNull() { return UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// Allocator targets that record how they were called.
struct StringTarget {
  // Set to false to make the allocator refuse. The call and the length are recorded first, so a
  // refused request can still be checked.
  bool accept = true;
  int calls = 0;
  int32_t asked = 0;
  std::vector<char> buffer;  // asked bytes plus one sentinel
};
// The length asked for includes the terminator: "hello" is stored as 5 bytes but asks for 6. A
// null string asks for -1, and the return value then says whether the caller accepts a null.
bool StringAllocator(void* data, int32_t length, char** out) {
  auto* target = static_cast<StringTarget*>(data);
  ++target->calls;
  target->asked = length;
  if (!target->accept) return false;
  // Returns before the cast below, which would turn -1 into a huge size. The out pointer stays
  // unset, as a null has no buffer.
  if (length < 0) return true;  // accepts null
  // One byte more than asked for, filled with 'X'. For "hello" the buffer has 7 bytes and index 6
  // must still be 'X' after the read, which shows a write one byte too far.
  target->buffer.assign(static_cast<size_t>(length) + 1, 'X');
  *out = target->buffer.data();
  return true;
}

struct Int32ArrayTarget {
  bool accept = true;
  int calls = 0;
  int32_t asked = 0;
  std::vector<int32_t> values;
};
// Works as StringAllocator does, but the length counts values and has no terminator: 0 is an empty
// array and -1 a null one.
bool Int32ArrayAllocator(void* data, int32_t length, int32_t** out) {
  auto* target = static_cast<Int32ArrayTarget*>(data);
  ++target->calls;
  target->asked = length;
  if (!target->accept) return false;
  if (length < 0) return true;
  target->values.assign(static_cast<size_t>(length), 0);
  *out = target->values.data();
  return true;
}

// Serves as the source of a write and as the target of a read. The element callbacks share it
// through the data pointer and append each index they are called with to visited, which shows
// order and stopping point.
struct ElementArray {
  bool accept = true;
  int allocator_calls = 0;
  int32_t asked = 0;
  size_t fail_at = SIZE_MAX;  // the element callback at this index fails
  std::vector<int32_t> values;
  std::vector<size_t> visited;
};
// Receives no out pointer, unlike the two allocators above: it only sizes the storage, and
// ElementReader fills it one index at a time.
bool ElementAllocator(void* data, int32_t length) {
  auto* array = static_cast<ElementArray*>(data);
  ++array->allocator_calls;
  array->asked = length;
  if (!array->accept) return false;
  // A length of 0 empties the values, while a null (-1) leaves them as they were.
  if (length >= 0) array->values.assign(static_cast<size_t>(length), 0);
  return true;
}
// The index is recorded before the failure check, so the failing element is part of visited: with
// fail_at 1 the list ends as {0, 1}. The status returned there is expected to come back unchanged
// from the array call.
binder_status_t ElementReader(const AParcel* parcel, void* data, size_t index) {
  auto* array = static_cast<ElementArray*>(data);
  array->visited.push_back(index);
  if (index == array->fail_at) return STATUS_BAD_TYPE;
  return AParcel_readInt32(parcel, &array->values[index]);
}
binder_status_t ElementWriter(AParcel* parcel, const void* data, size_t index) {
  // The callback's data is const, but the visit must be recorded. The cast is valid only because
  // callers pass ElementArray objects that are not themselves const.
  auto* array = static_cast<ElementArray*>(const_cast<void*>(data));
  array->visited.push_back(index);
  if (index == array->fail_at) return STATUS_BAD_TYPE;
  return AParcel_writeInt32(parcel, array->values[index]);
}

// Every value kind: written in sequence with its exact size, then read back in sequence.
struct ValueCase {
  const char* name;
  // How far the position must advance, both when the value is written and when it is read back,
  // padding included.
  int32_t bytes;
  std::function<binder_status_t(AParcel*)> write;
  // Returns void because the checks use ASSERT, which leaves the callback but not the loop that
  // runs the cases.
  std::function<void(const AParcel*)> read_and_check;
};

// A fixed-size kind: its writer, its reader and a value that exercises it.
template <typename T>
ValueCase Fixed(const char* name, int32_t bytes, binder_status_t (*write)(AParcel*, T),
                binder_status_t (*read)(const AParcel*, T*), T value) {
  // Both lambdas capture by value, since the case outlives this call and its parameters.
  return {name, bytes, [=](AParcel* p) { return write(p, value); },
          [=](const AParcel* p) {
            // Starts at zero, and the values in the table are all nonzero, so a reader that
            // reports success without storing anything is caught.
            T v{};
            ASSERT_EQ(read(p, &v), STATUS_OK);
            EXPECT_EQ(v, value);
          }};
}

// Sizes follow from whole words. A string takes its length word plus its bytes rounded up to 4,
// with no terminator stored for "abcd": 4 + 4 = 8, while "hello" takes 4 + 8 = 12. Bool, char and
// byte fill a word each, and three int32 values take 4 + 12 = 16. Empty and null strings or arrays
// are the length word alone, 0 or -1. A binder or descriptor takes two words, also when null.
std::vector<ValueCase> ValueCases() {
  return {
      Fixed<int32_t>("int32", 4, AParcel_writeInt32, AParcel_readInt32, INT32_MIN),
      Fixed<uint32_t>("uint32", 4, AParcel_writeUint32, AParcel_readUint32, UINT32_MAX),
      Fixed<int64_t>("int64", 8, AParcel_writeInt64, AParcel_readInt64, INT64_MIN + 5),
      Fixed<uint64_t>("uint64", 8, AParcel_writeUint64, AParcel_readUint64, 0x0123456789abcdefULL),
      Fixed<float>("float", 4, AParcel_writeFloat, AParcel_readFloat, -1.5f),
      Fixed<double>("double", 8, AParcel_writeDouble, AParcel_readDouble, 1e300),
      Fixed<bool>("bool", 4, AParcel_writeBool, AParcel_readBool, true),
      Fixed<uint16_t>("char", 4, AParcel_writeChar, AParcel_readChar, 0xbeef),
      Fixed<int8_t>("byte", 4, AParcel_writeByte, AParcel_readByte, -5),
      {"string padded", 12, [](AParcel* p) { return AParcel_writeString(p, "hello", 5); },
       [](const AParcel* p) {
         StringTarget t;
         ASSERT_EQ(AParcel_readString(p, &t, StringAllocator), STATUS_OK);
         EXPECT_EQ(t.asked, 6);
         EXPECT_EQ(std::string(t.buffer.data()), "hello");
         EXPECT_EQ(t.buffer[6], 'X');  // nothing written past the buffer
       }},
      {"string of 4 bytes", 8, [](AParcel* p) { return AParcel_writeString(p, "abcd", 4); },
       [](const AParcel* p) {
         StringTarget t;
         ASSERT_EQ(AParcel_readString(p, &t, StringAllocator), STATUS_OK);
         EXPECT_EQ(std::string(t.buffer.data()), "abcd");
       }},
      {"empty string", 4, [](AParcel* p) { return AParcel_writeString(p, "", 0); },
       [](const AParcel* p) {
         StringTarget t;
         ASSERT_EQ(AParcel_readString(p, &t, StringAllocator), STATUS_OK);
         // An empty string still needs room for its terminator, which tells it apart from a null,
         // where -1 is asked for.
         EXPECT_EQ(t.asked, 1);
         EXPECT_EQ(t.buffer[0], '\0');
       }},
      {"null string", 4, [](AParcel* p) { return AParcel_writeString(p, nullptr, -1); },
       [](const AParcel* p) {
         StringTarget t;
         ASSERT_EQ(AParcel_readString(p, &t, StringAllocator), STATUS_OK);
         EXPECT_EQ(t.asked, -1);
       }},
      {"int32 array", 16,
       [](AParcel* p) {
         const int32_t values[] = {7, -1, INT32_MAX};
         return AParcel_writeInt32Array(p, values, 3);
       },
       [](const AParcel* p) {
         Int32ArrayTarget t;
         ASSERT_EQ(AParcel_readInt32Array(p, &t, Int32ArrayAllocator), STATUS_OK);
         EXPECT_EQ(t.values, (std::vector<int32_t>{7, -1, INT32_MAX}));
       }},
      {"empty int32 array", 4, [](AParcel* p) { return AParcel_writeInt32Array(p, nullptr, 0); },
       [](const AParcel* p) {
         Int32ArrayTarget t;
         ASSERT_EQ(AParcel_readInt32Array(p, &t, Int32ArrayAllocator), STATUS_OK);
         EXPECT_EQ(t.asked, 0);
       }},
      {"null int32 array", 4, [](AParcel* p) { return AParcel_writeInt32Array(p, nullptr, -1); },
       [](const AParcel* p) {
         Int32ArrayTarget t;
         ASSERT_EQ(AParcel_readInt32Array(p, &t, Int32ArrayAllocator), STATUS_OK);
         EXPECT_EQ(t.asked, -1);
       }},
      {"parcelable array", 12,
       [](AParcel* p) {
         ElementArray a;
         a.values = {11, 22};
         return AParcel_writeParcelableArray(p, &a, 2, ElementWriter);
       },
       [](const AParcel* p) {
         ElementArray a;
         ASSERT_EQ(AParcel_readParcelableArray(p, &a, ElementAllocator, ElementReader), STATUS_OK);
         EXPECT_EQ(a.values, (std::vector<int32_t>{11, 22}));
       }},
      {"null binder", 8, [](AParcel* p) { return AParcel_writeStrongBinder(p, nullptr); },
       [](const AParcel* p) {
         // Starts with a real binder, so the reader has to store the null itself to pass. The
         // second pointer keeps the binder reachable for its release once the first is
         // overwritten.
         AIBinder* b = NewTestBinder();
         AIBinder* sentinel = b;
         ASSERT_EQ(AParcel_readStrongBinder(p, &b), STATUS_OK);
         EXPECT_EQ(b, nullptr);
         AIBinder_decStrong(sentinel);
       }},
      {"null descriptor", 8, [](AParcel* p) { return AParcel_writeParcelFileDescriptor(p, -1); },
       [](const AParcel* p) {
         // Any number other than -1 would do: it only shows that the reader stored the null
         // descriptor, and is not used as a descriptor.
         int fd = 99;
         ASSERT_EQ(AParcel_readParcelFileDescriptor(p, &fd), STATUS_OK);
         EXPECT_EQ(fd, -1);
       }},
  };
}

// All kinds share one parcel, so a size that is wrong for one kind also shifts those after it. The
// running sum of the sizes must match the position after each write, the final data size, and the
// position after each read.
TEST(ParcelValues, RoundTripEveryKindAtExactPositions) {
  ParcelPtr parcel = NewParcel();
  std::vector<ValueCase> cases = ValueCases();
  int32_t expected = 0;
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.write(parcel.get()), STATUS_OK);
    expected += c.bytes;
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), expected);
  }
  EXPECT_EQ(AParcel_getDataSize(parcel.get()), expected);

  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  expected = 0;
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.read_and_check(parcel.get());
    // The position is checked even if the callback above gave up early, so a reader that consumed
    // too much or too little is reported under its own case name.
    expected += c.bytes;
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), expected);
  }
}

TEST(ParcelValues, StringLayoutIsLengthThenBytesPaddedWithZeros) {
  ParcelPtr parcel = NewParcel();
  // Three words of -1 make 12 bytes of 0xff, exactly the size of the string written over them (4 +
  // 5 + 3 padding). A padding byte that was skipped would show as 0xff in the comparison.
  ASSERT_EQ(AParcel_writeInt32(parcel.get(), -1), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32(parcel.get(), -1), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32(parcel.get(), -1), STATUS_OK);
  // Overwriting old bytes must still leave zero padding behind the string.
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  ASSERT_EQ(AParcel_writeString(parcel.get(), "abcde", 5), STATUS_OK);
  const std::vector<uint8_t> expected = {5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 0, 0, 0};
  EXPECT_EQ(Bytes(*parcel), expected);
}

// Only -1 together with a null pointer means null. A present string with -1, or an array count of
// -2, is refused before the length word is written, so the parcel stays empty.
TEST(ParcelValues, WriteStringRejectsNegativeLengthOfPresentString) {
  ParcelPtr parcel = NewParcel();
  EXPECT_EQ(AParcel_writeString(parcel.get(), "abc", -1), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_writeInt32Array(parcel.get(), nullptr, -2), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_writeParcelableArray(parcel.get(), nullptr, -2, ElementWriter),
            STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
}

TEST(ParcelPosition, OverwriteAtEarlierPositionPatchesInPlace) {
  ParcelPtr parcel = NewParcel();
  ASSERT_EQ(AParcel_writeInt32(parcel.get(), 0), STATUS_OK);  // size placeholder
  ASSERT_EQ(AParcel_writeInt64(parcel.get(), 77), STATUS_OK);
  // The end is 4 + 8 = 12, the value to be patched into the placeholder at 0.
  int32_t end = AParcel_getDataPosition(parcel.get());
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32(parcel.get(), end), STATUS_OK);
  // An overwrite moves the position to just behind itself and leaves the size alone. A writer that
  // wants to append after such a patch must first set the position back to the end.
  EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 4);
  EXPECT_EQ(AParcel_getDataSize(parcel.get()), 12);

  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  int32_t size = 0;
  int64_t value = 0;
  ASSERT_EQ(AParcel_readInt32(parcel.get(), &size), STATUS_OK);
  ASSERT_EQ(AParcel_readInt64(parcel.get(), &value), STATUS_OK);
  EXPECT_EQ(size, 12);
  EXPECT_EQ(value, 77);
}

TEST(ParcelPosition, WritePastEndZeroFillsTheGap) {
  ParcelPtr parcel = NewParcel();
  // The write that follows lands at 8 and makes the size 12, so bytes 0 to 7 exist without having
  // been written and must be zeros.
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 8), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32(parcel.get(), 5), STATUS_OK);
  EXPECT_EQ(Bytes(*parcel), BytesOfWords({0, 0, 5}));
}

// Setting a position checks only for a negative value, and a refused one leaves the old position.
// The end of the data is checked by the read or write that follows.
TEST(ParcelPosition, SetDataPositionBounds) {
  ParcelPtr parcel = ParcelOfWords({1});
  EXPECT_EQ(AParcel_setDataPosition(parcel.get(), -1), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
  // From here adding the 4 bytes of a word would overflow an int32, so the read and the write
  // below also prove that the bounds checks do not wrap round to a small position.
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), INT32_MAX), STATUS_OK);
  EXPECT_EQ(AParcel_getDataPosition(parcel.get()), INT32_MAX);
  int32_t value = 0;
  EXPECT_EQ(AParcel_readInt32(parcel.get(), &value), STATUS_NOT_ENOUGH_DATA);
  EXPECT_EQ(AParcel_writeInt32(parcel.get(), 1), STATUS_NO_MEMORY);
  EXPECT_EQ(AParcel_getDataPosition(parcel.get()), INT32_MAX);
  EXPECT_EQ(AParcel_getDataSize(parcel.get()), 4);
}

TEST(ParcelPosition, WritesBeyondTheLimitWriteNothing) {
  ParcelPtr parcel = NewParcel();
  AIBinder* binder = NewTestBinder();
  UniqueFd fd = OpenDevNull();
  // The last word of a full parcel. The position returns here after the filling write, so 4 bytes
  // remain, fewer than the values below need: 8 for the int64, for "abc" with its length, for the
  // binder and for the descriptor, and 12 for the array.
  const int32_t last = static_cast<int32_t>(kMaxParcelBytes) - 4;
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), last), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32(parcel.get(), 1), STATUS_OK);  // exactly fills the parcel
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), last), STATUS_OK);
  // Counted after the test's own descriptor was opened, so a difference later can only be a
  // duplicate kept by the refused write.
  const int fds_before = CountOpenFds();

  EXPECT_EQ(AParcel_writeInt64(parcel.get(), 1), STATUS_NO_MEMORY);
  EXPECT_EQ(AParcel_writeString(parcel.get(), "abc", 3), STATUS_NO_MEMORY);
  const int32_t values[] = {1, 2};
  EXPECT_EQ(AParcel_writeInt32Array(parcel.get(), values, 2), STATUS_NO_MEMORY);
  EXPECT_EQ(AParcel_writeStrongBinder(parcel.get(), binder), STATUS_NO_MEMORY);
  EXPECT_EQ(AParcel_writeParcelFileDescriptor(parcel.get(), fd.get()), STATUS_NO_MEMORY);

  EXPECT_EQ(AParcel_getDataPosition(parcel.get()), last);
  EXPECT_EQ(static_cast<size_t>(AParcel_getDataSize(parcel.get())), kMaxParcelBytes);
  int32_t word = 0;
  ASSERT_EQ(AParcel_readInt32(parcel.get(), &word), STATUS_OK);
  // Still the old value: the string's length word or the array's count would have fitted here
  // alone, so a reader of this word would see 3 or 2 if a failed write stored its first part.
  EXPECT_EQ(word, 1);
  // Only the test's own reference is left, so the refused binder write kept none.
  EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);
  EXPECT_EQ(CountOpenFds(), fds_before);
  AIBinder_decStrong(binder);
}

using ReadFn = std::function<binder_status_t(const AParcel*)>;

// Selects one of the readers that work through callbacks, so that a table of cases can name its
// reader as plain data.
enum class Reader { kString, kInt32Array, kParcelableArray };

// Runs one reader with recording targets; returns its status and how often any callback ran.
binder_status_t RunReader(Reader reader, const AParcel* parcel, bool accept, int* callbacks,
                          int32_t* asked) {
  // Each branch uses a fresh target, so the counts belong to this call alone. For parcelable
  // arrays the element visits are added to the allocator calls, and zero then means that neither
  // callback ran.
  binder_status_t rc = STATUS_OK;
  switch (reader) {
    case Reader::kString: {
      StringTarget t;
      t.accept = accept;
      rc = AParcel_readString(parcel, &t, StringAllocator);
      *callbacks = t.calls;
      *asked = t.asked;
      break;
    }
    case Reader::kInt32Array: {
      Int32ArrayTarget t;
      t.accept = accept;
      rc = AParcel_readInt32Array(parcel, &t, Int32ArrayAllocator);
      *callbacks = t.calls;
      *asked = t.asked;
      break;
    }
    case Reader::kParcelableArray: {
      ElementArray a;
      a.accept = accept;
      rc = AParcel_readParcelableArray(parcel, &a, ElementAllocator, ElementReader);
      *callbacks = a.allocator_calls + static_cast<int>(a.visited.size());
      *asked = a.asked;
      break;
    }
  }
  return rc;
}

// A reader that must leave its out-value alone.
template <typename T>
ReadFn Untouched(binder_status_t (*read)(const AParcel*, T*), T sentinel) {
  // The sentinel must differ from what the parcel holds, or a stored value would go unnoticed. The
  // status is passed on for the caller to compare.
  return [=](const AParcel* p) {
    T v = sentinel;
    binder_status_t rc = read(p, &v);
    EXPECT_EQ(v, sentinel);
    return rc;
  };
}

// A reader that must call none of its callbacks.
ReadFn NoCallbacks(Reader reader) {
  return [=](const AParcel* p) {
    // Starts at -1, so the expectation of zero holds only if RunReader really reported a count.
    // The allocators are set to accept, so nothing but the reader itself can be the reason for a
    // failure.
    int callbacks = -1;
    int32_t asked = 0;
    binder_status_t rc = RunReader(reader, p, true, &callbacks, &asked);
    EXPECT_EQ(callbacks, 0);
    return rc;
  };
}

// Each reader at a position where its value does not fit: the right code, the position
// unchanged and the out-value untouched.
TEST(ParcelReads, PastEndFailsAndKeepsPosition) {
  // Words are the parcel's whole contents, and position is a byte offset that may lie past them.
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    int32_t position;
    ReadFn read;
  };
  // Only its address matters: a non-null pointer that cannot equal a binder, used as the sentinel
  // for the binder reader.
  static int marker;
  AIBinder* const not_a_binder = reinterpret_cast<AIBinder*>(&marker);  // never dereferenced
  // Not enough data is the answer when the fixed part of a value is missing, such as a length word
  // or one of the two words of a binder. The descriptor case has a null tag in its only word and
  // still fails, because a null entry also needs its second word.
  const std::vector<Case> cases = {
      {"int32 at end", {1}, 4, Untouched<int32_t>(AParcel_readInt32, 9)},
      {"int64 over half a word", {1}, 0, Untouched<int64_t>(AParcel_readInt64, 9)},
      {"double beyond end", {1}, 100, Untouched<double>(AParcel_readDouble, 9)},
      {"bool at end", {}, 0, Untouched<bool>(AParcel_readBool, true)},
      {"string length at end", {1}, 4, NoCallbacks(Reader::kString)},
      {"int32 array count at end", {}, 0, NoCallbacks(Reader::kInt32Array)},
      {"parcelable array count at end", {}, 0, NoCallbacks(Reader::kParcelableArray)},
      {"binder over one word",
       {1},
       0,
       Untouched<AIBinder*>(AParcel_readStrongBinder, not_a_binder)},
      {"descriptor over one word", {0}, 0, Untouched<int>(AParcel_readParcelFileDescriptor, 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParcelPtr parcel = ParcelOfWords(c.words);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), c.position), STATUS_OK);
    EXPECT_EQ(c.read(parcel.get()), STATUS_NOT_ENOUGH_DATA);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), c.position);
  }
}

TEST(ParcelReads, HostileLengthsFailBeforeAnyAllocatorRuns) {
  struct Case {
    const char* name;
    Reader reader;
    std::vector<uint32_t> words;
  };
  // Here the length word is present but cannot be true. Five string bytes need 8 with padding and
  // only 4 follow. The count 0x40000001 times 4 is 0x100000004, which cut to 32 bits is 4, just
  // what follows, so the size must not be computed in 32 bits. Parcelables have no known size, so
  // each counts as at least one word: 3 of them do not fit in 2 words.
  const std::vector<Case> cases = {
      {"string longer than data", Reader::kString, {100, 0, 0}},
      {"string of INT32_MAX", Reader::kString, {INT32_MAX, 0}},
      {"string missing its padding", Reader::kString, {5, 0x64636261}},
      {"string length -2", Reader::kString, {static_cast<uint32_t>(-2), 0}},
      {"string length INT32_MIN", Reader::kString, {0x80000000u}},
      {"int32 array short one value", Reader::kInt32Array, {3, 1, 2}},
      {"int32 array count overflowing bytes", Reader::kInt32Array, {0x40000001u, 1}},
      {"int32 array count -2", Reader::kInt32Array, {static_cast<uint32_t>(-2)}},
      {"parcelables beyond one word each", Reader::kParcelableArray, {3, 1, 2}},
      {"parcelables INT32_MAX", Reader::kParcelableArray, {INT32_MAX, 1}},
      {"parcelables count -7", Reader::kParcelableArray, {static_cast<uint32_t>(-7), 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParcelPtr parcel = ParcelOfWords(c.words);
    int callbacks = -1;
    int32_t asked = 0;
    EXPECT_EQ(RunReader(c.reader, parcel.get(), true, &callbacks, &asked), STATUS_BAD_VALUE);
    EXPECT_EQ(callbacks, 0);
    // The length word is not consumed either, so a failed read leaves the parcel as if it had not
    // been tried.
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
  }
}

// A null reaches the allocator as -1; refusing it is an unexpected null, refusing a present
// value is out of memory, accepting a null succeeds past the count word.
TEST(ParcelReads, AllocatorsDecideNullsAndRefusals) {
  struct Case {
    const char* name;
    Reader reader;
    std::vector<uint32_t> words;
    bool accept;
    binder_status_t expected;
    int32_t asked;
  };
  const uint32_t kNull = static_cast<uint32_t>(-1);
  // The word 0x6968 holds the bytes of "hi", so the allocator is asked for 3 with the terminator.
  // An empty array is a present value: refusing it gives out of memory and not an unexpected null.
  const std::vector<Case> cases = {
      {"null string refused", Reader::kString, {kNull}, false, STATUS_UNEXPECTED_NULL, -1},
      {"null string accepted", Reader::kString, {kNull}, true, STATUS_OK, -1},
      {"string refused", Reader::kString, {2, 0x6968}, false, STATUS_NO_MEMORY, 3},
      {"null array refused", Reader::kInt32Array, {kNull}, false, STATUS_UNEXPECTED_NULL, -1},
      {"null array accepted", Reader::kInt32Array, {kNull}, true, STATUS_OK, -1},
      {"array refused", Reader::kInt32Array, {1, 5}, false, STATUS_NO_MEMORY, 1},
      {"empty array refused", Reader::kInt32Array, {0}, false, STATUS_NO_MEMORY, 0},
      {"null parcelables refused",
       Reader::kParcelableArray,
       {kNull},
       false,
       STATUS_UNEXPECTED_NULL,
       -1},
      {"null parcelables accepted", Reader::kParcelableArray, {kNull}, true, STATUS_OK, -1},
      {"parcelables refused", Reader::kParcelableArray, {1, 5}, false, STATUS_NO_MEMORY, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParcelPtr parcel = ParcelOfWords(c.words);
    int callbacks = 0;
    int32_t asked = 0;
    EXPECT_EQ(RunReader(c.reader, parcel.get(), c.accept, &callbacks, &asked), c.expected);
    EXPECT_EQ(asked, c.asked);
    // The accepted cases are all nulls, which consist of the count word alone, hence 4. After a
    // refusal the count word can be read again.
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), c.expected == STATUS_OK ? 4 : 0);
  }
}

// Writes and reads visit indices from 0 upwards, and the first status that is not OK ends the loop
// and becomes the result of the array call.
TEST(ParcelArrays, ParcelableCallbacksRunInOrderAndStopAtFirstFailure) {
  ParcelPtr parcel = NewParcel();
  ElementArray source;
  source.values = {10, 20, 30};
  ASSERT_EQ(AParcel_writeParcelableArray(parcel.get(), &source, 3, ElementWriter), STATUS_OK);
  EXPECT_EQ(source.visited, (std::vector<size_t>{0, 1, 2}));

  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  ElementArray target;
  // Element 0 is read and kept, element 1 fails, and element 2 is not visited although the
  // allocator was asked for all three.
  target.fail_at = 1;
  EXPECT_EQ(AParcel_readParcelableArray(parcel.get(), &target, ElementAllocator, ElementReader),
            STATUS_BAD_TYPE);
  EXPECT_EQ(target.allocator_calls, 1);
  EXPECT_EQ(target.asked, 3);
  EXPECT_EQ(target.visited, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(target.values[0], 10);

  ElementArray failing;
  failing.values = {1, 2, 3};
  failing.fail_at = 0;
  EXPECT_EQ(AParcel_writeParcelableArray(parcel.get(), &failing, 3, ElementWriter),
            STATUS_BAD_TYPE);
  EXPECT_EQ(failing.visited, (std::vector<size_t>{0}));
}

TEST(ParcelArrays, EmptyParcelableArrayCallsAllocatorOnceAndNoElement) {
  ParcelPtr parcel = ParcelOfWords({0});
  ElementArray target;
  // Filled beforehand, so that an empty vector afterwards proves the allocator ran with a length
  // of 0.
  target.values = {1, 2};
  EXPECT_EQ(AParcel_readParcelableArray(parcel.get(), &target, ElementAllocator, ElementReader),
            STATUS_OK);
  EXPECT_EQ(target.allocator_calls, 1);
  EXPECT_EQ(target.asked, 0);
  EXPECT_TRUE(target.values.empty());
  EXPECT_TRUE(target.visited.empty());
}

// Copies a parcel's contents into a fresh parcel through Adopt, as the transport would after
// sending it; the side tables must always be consistent enough to pass.
binder_status_t ResendInto(const AParcel& from, AParcel* to) {
  // Adopt takes over what it is given, so each binder is shared and each descriptor duplicated,
  // leaving the source parcel with its own. The order of the tables is kept, because the index
  // words in the copied data refer to it.
  std::vector<ParcelObject> objects;
  for (const ParcelObject& o : from.objects()) {
    objects.push_back({o.offset, binder_host::StrongBinder::Share(o.binder.get())});
  }
  std::vector<ParcelFd> fds;
  for (const ParcelFd& f : from.fds()) {
    // An entry whose descriptor was already read out holds none, so there is nothing to duplicate
    // and -1 is passed on.
    fds.push_back({f.offset, UniqueFd(f.fd.ok() ? fcntl(f.fd.get(), F_DUPFD_CLOEXEC, 0) : -1)});
  }
  return to->Adopt(ByteBuffer::CopyOf(from.data().data(), from.data().size()), std::move(objects),
                   std::move(fds));
}

TEST(ParcelBinders, ParcelHoldsOneReferenceAndReaderGetsItsOwn) {
  AIBinder* binder = NewTestBinder();
  ParcelPtr parcel = NewParcel();
  ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), binder), STATUS_OK);
  ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), binder), STATUS_OK);
  // One reference is the test's and one belongs to each of the two entries: the same binder
  // written twice is held twice.
  EXPECT_EQ(AIBinder_debugGetRefCount(binder), 3);

  // A binder takes 8 bytes, so this is the second entry. Reading it adds a reference for the
  // reader, making 4, and the parcel keeps its own.
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 8), STATUS_OK);
  AIBinder* read = nullptr;
  ASSERT_EQ(AParcel_readStrongBinder(parcel.get(), &read), STATUS_OK);
  EXPECT_EQ(read, binder);
  EXPECT_EQ(AIBinder_debugGetRefCount(binder), 4);
  AIBinder_decStrong(read);

  parcel.reset();
  EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);
  AIBinder_decStrong(binder);
}

TEST(ParcelBinders, TagWithoutSideEntryIsBadType) {
  AIBinder* binder = NewTestBinder();
  ParcelPtr parcel = NewParcel();
  ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), binder), STATUS_OK);  // entry 0 at 0
  // Index 0 does exist in the side table, but that entry belongs to offset 0 and not to 8. A
  // matching tag and a valid index are not enough: the entry must also be recorded for the
  // position being read.
  ASSERT_EQ(AParcel_writeInt32(parcel.get(), 1), STATUS_OK);  // forged: tag 1, index 0 at 8
  ASSERT_EQ(AParcel_writeInt32(parcel.get(), 0), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32(parcel.get(), 2), STATUS_OK);  // unknown tag at 16
  ASSERT_EQ(AParcel_writeInt32(parcel.get(), 0), STATUS_OK);
  for (int32_t position : {8, 16}) {
    SCOPED_TRACE(position);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), position), STATUS_OK);
    AIBinder* read = nullptr;
    EXPECT_EQ(AParcel_readStrongBinder(parcel.get(), &read), STATUS_BAD_TYPE);
    EXPECT_EQ(read, nullptr);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), position);
  }
  // A binder slot is not a descriptor slot.
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  // Both kinds use tag 1, so the tag alone cannot tell them apart. The descriptor reader looks in
  // the descriptor table, which has no entry here.
  int fd = -7;
  EXPECT_EQ(AParcel_readParcelFileDescriptor(parcel.get(), &fd), STATUS_BAD_TYPE);
  EXPECT_EQ(fd, -7);
  // The test's reference and the parcel's one entry: the failed reads took none.
  EXPECT_EQ(AIBinder_debugGetRefCount(binder), 2);
  parcel.reset();
  AIBinder_decStrong(binder);
}

TEST(ParcelBinders, OutOfOrderWritesKeepSideTablesConsistent) {
  AIBinder* first = NewTestBinder();
  AIBinder* second = NewTestBinder();
  UniqueFd fd = OpenDevNull();
  ParcelPtr parcel = NewParcel();
  // Eight words give 32 bytes, so the slots at 24, 8 and 0 are all overwrites inside existing
  // data.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(AParcel_writeInt32(parcel.get(), 0), STATUS_OK);
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 24), STATUS_OK);
  ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), second), STATUS_OK);
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 8), STATUS_OK);
  ASSERT_EQ(AParcel_writeParcelFileDescriptor(parcel.get(), fd.get()), STATUS_OK);
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  // Written last but lowest in the data, so this entry must come first in the table with index 0,
  // and the index word of the binder at 24 must change from 0 to 1. Adopt refuses tables that are
  // unsorted or whose index words do not match.
  ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), first), STATUS_OK);

  ParcelPtr resent = NewParcel();
  ASSERT_EQ(ResendInto(*parcel, resent.get()), STATUS_OK);
  AIBinder* read = nullptr;
  ASSERT_EQ(AParcel_readStrongBinder(resent.get(), &read), STATUS_OK);
  EXPECT_EQ(read, first);
  AIBinder_decStrong(read);
  int got = -1;
  // No position is set first: the binder at 0 ended at 8, which is where the descriptor starts.
  ASSERT_EQ(AParcel_readParcelFileDescriptor(resent.get(), &got), STATUS_OK);
  EXPECT_TRUE(IsOpen(got));
  close(got);
  ASSERT_EQ(AParcel_setDataPosition(resent.get(), 24), STATUS_OK);
  ASSERT_EQ(AParcel_readStrongBinder(resent.get(), &read), STATUS_OK);
  EXPECT_EQ(read, second);
  AIBinder_decStrong(read);

  parcel.reset();
  resent.reset();
  EXPECT_EQ(AIBinder_debugGetRefCount(first), 1);
  EXPECT_EQ(AIBinder_debugGetRefCount(second), 1);
  AIBinder_decStrong(first);
  AIBinder_decStrong(second);
}

TEST(ParcelBinders, OverwritingAnObjectReleasesIt) {
  AIBinder* binder = NewTestBinder();
  UniqueFd fd = OpenDevNull();
  ParcelPtr parcel = NewParcel();
  ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), binder), STATUS_OK);
  ASSERT_EQ(AParcel_writeParcelFileDescriptor(parcel.get(), fd.get()), STATUS_OK);
  ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), binder), STATUS_OK);
  const int fds_with_dup = CountOpenFds();

  // Hit the first binder's index word and the descriptor's tag.
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 4), STATUS_OK);
  // The three objects start at 0, 8 and 16. These 8 bytes cover 4 to 11, half of the first binder
  // and half of the descriptor, and touching any part of an object drops it whole. The binder at
  // 16 stays, so the count goes from 3 to 2.
  ASSERT_EQ(AParcel_writeInt64(parcel.get(), 0), STATUS_OK);
  EXPECT_EQ(AIBinder_debugGetRefCount(binder), 2);
  EXPECT_EQ(CountOpenFds(), fds_with_dup - 1);
  ASSERT_EQ(parcel->objects().size(), 1u);
  EXPECT_EQ(parcel->objects()[0].offset, 16u);

  ParcelPtr resent = NewParcel();
  // The remaining binder was entry 1 and is now entry 0. Adopt accepts the copy only if the index
  // word at 20 was changed along with the table.
  ASSERT_EQ(ResendInto(*parcel, resent.get()), STATUS_OK);
  ASSERT_EQ(AParcel_setDataPosition(resent.get(), 16), STATUS_OK);
  AIBinder* read = nullptr;
  ASSERT_EQ(AParcel_readStrongBinder(resent.get(), &read), STATUS_OK);
  EXPECT_EQ(read, binder);
  AIBinder_decStrong(read);

  parcel.reset();
  resent.reset();
  EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);
  AIBinder_decStrong(binder);
}

TEST(ParcelFds, ReadMovesOwnershipOutOnce) {
  UniqueFd original = OpenDevNull();
  ParcelPtr parcel = NewParcel();
  ASSERT_EQ(AParcel_writeParcelFileDescriptor(parcel.get(), original.get()), STATUS_OK);
  ASSERT_EQ(parcel->fds().size(), 1u);
  const int dup = parcel->fds()[0].fd.get();
  EXPECT_NE(dup, original.get());
  // The duplicate must not leak into a program started by exec, so it carries the close-on-exec
  // flag itself.
  EXPECT_EQ(fcntl(dup, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  int read = -1;
  ASSERT_EQ(AParcel_readParcelFileDescriptor(parcel.get(), &read), STATUS_OK);
  // Takes ownership at once, so the descriptor is closed at the end of the test even if a later
  // assertion returns early.
  UniqueFd owned(read);
  // The reader gets the parcel's own duplicate and not a further copy, which is why it can be read
  // only once.
  EXPECT_EQ(read, dup);

  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  int again = -5;
  // A bad value and not a bad type: the entry is still recorded at this position, but its
  // descriptor is gone. The out-value and the position stay as they were.
  EXPECT_EQ(AParcel_readParcelFileDescriptor(parcel.get(), &again), STATUS_BAD_VALUE);
  EXPECT_EQ(again, -5);
  EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);

  parcel.reset();
  EXPECT_TRUE(IsOpen(read));  // the caller's now, not the parcel's
}

TEST(ParcelFds, DestroyedParcelClosesUnreadDescriptors) {
  UniqueFd original = OpenDevNull();
  const int before = CountOpenFds();
  ParcelPtr parcel = NewParcel();
  ASSERT_EQ(AParcel_writeParcelFileDescriptor(parcel.get(), original.get()), STATUS_OK);
  ASSERT_EQ(AParcel_writeParcelFileDescriptor(parcel.get(), original.get()), STATUS_OK);
  // Each write makes its own duplicate, also when the same descriptor is written twice.
  EXPECT_EQ(CountOpenFds(), before + 2);
  parcel.reset();
  EXPECT_EQ(CountOpenFds(), before);
  EXPECT_TRUE(IsOpen(original.get()));
}

TEST(ParcelFds, BadDescriptorsAreRejected) {
  ParcelPtr parcel = NewParcel();
  UniqueFd closed = OpenDevNull();
  // The number is kept while the descriptor behind it is closed, so duplicating it must fail. With
  // -2 the refusal comes from the value itself, as only -1 stands for a null descriptor.
  const int number = closed.get();
  closed.reset();
  EXPECT_EQ(AParcel_writeParcelFileDescriptor(parcel.get(), number), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_writeParcelFileDescriptor(parcel.get(), -2), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
  EXPECT_TRUE(parcel->fds().empty());
}

// Received contents: each bad shape is refused with everything passed in released.
TEST(ParcelAdopt, ValidationTable) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    // Byte offsets into the words. An entry's place in its list is the index its second word must
    // hold, counted separately for binders and descriptors.
    std::vector<uint32_t> object_offsets;
    std::vector<uint32_t> fd_offsets;
    binder_status_t expected;
  };
  // In the valid case binder 0 is at byte 0 (words 1, 0), a plain 7 at 8, descriptor 0 at 12 (1,
  // 0) and binder 1 at 20 (1, 1). Bad cases aim to break one rule: 0x100 read from offset 1 gives
  // tag 1 and index 0, so only the alignment is wrong. Offset 0xfffffff8 plus 8 wraps to 0 in 32
  // bits and must still be out of range. Words that look like an object but have no entry are
  // plain data.
  const std::vector<Case> cases = {
      {"valid", {1, 0, 7, 1, 0, 1, 1}, {0, 20}, {12}, STATUS_OK},
      {"no entries", {1, 0}, {}, {}, STATUS_OK},
      {"unsorted", {1, 1, 1, 0}, {8, 0}, {}, STATUS_BAD_VALUE},
      {"misaligned", {0x100, 0, 0}, {1}, {}, STATUS_BAD_VALUE},
      // Index word of one entry doubling as the tag of the next: only the overlap is wrong.
      {"overlapping same table", {1, 0, 1, 1, 2}, {0, 8, 12}, {}, STATUS_BAD_VALUE},
      {"overlapping across tables", {1, 0, 1, 1, 0}, {0, 8}, {12}, STATUS_BAD_VALUE},
      {"same offset in both tables", {1, 0}, {0}, {0}, STATUS_BAD_VALUE},
      {"reaching past the end", {0, 1}, {4}, {}, STATUS_BAD_VALUE},
      {"far out of range", {1, 0}, {0xfffffff8u}, {}, STATUS_BAD_VALUE},
      {"data shorter than an object", {1}, {}, {0}, STATUS_BAD_VALUE},
      {"null tag", {0, 0}, {0}, {}, STATUS_BAD_VALUE},
      {"unknown tag", {2, 0}, {}, {0}, STATUS_BAD_VALUE},
      {"index mismatch", {1, 0, 1, 0}, {0, 8}, {}, STATUS_BAD_VALUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AIBinder*> binders;
    std::vector<ParcelObject> objects;
    for (uint32_t offset : c.object_offsets) {
      binders.push_back(NewTestBinder());
      // The entry shares the binder while the test keeps its own reference, so a count of 1 at the
      // end shows that Adopt or the parcel released the shared one.
      objects.push_back({offset, binder_host::StrongBinder::Share(binders.back())});
    }
    std::vector<int> fd_numbers;
    std::vector<ParcelFd> fds;
    for (uint32_t offset : c.fd_offsets) {
      UniqueFd fd = OpenDevNull();
      // Noted before the move, since the number is needed later to see whether the descriptor was
      // closed.
      fd_numbers.push_back(fd.get());
      fds.push_back({offset, std::move(fd)});
    }

    // A parcel that already holds something: Adopt replaces it either way.
    ParcelPtr parcel = NewParcel();
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 3), STATUS_OK);
    EXPECT_EQ(parcel->Adopt(BufferOfWords(c.words), std::move(objects), std::move(fds)),
              c.expected);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
    if (c.expected == STATUS_OK) {
      EXPECT_EQ(AParcel_getDataSize(parcel.get()), static_cast<int32_t>(c.words.size() * 4));
      for (size_t k = 0; k < binders.size(); ++k) {
        ASSERT_EQ(AParcel_setDataPosition(parcel.get(), c.object_offsets[k]), STATUS_OK);
        AIBinder* read = nullptr;
        ASSERT_EQ(AParcel_readStrongBinder(parcel.get(), &read), STATUS_OK);
        EXPECT_EQ(read, binders[k]);
        AIBinder_decStrong(read);
      }
      // The parcel owns the descriptors while it lives, and the reset below is what closes them.
      // On refusal they must be closed already, so both branches meet the same checks after this
      // block.
      for (int fd : fd_numbers) EXPECT_TRUE(IsOpen(fd));
      parcel.reset();
    } else {
      EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
      EXPECT_TRUE(parcel->objects().empty());
      EXPECT_TRUE(parcel->fds().empty());
    }
    for (AIBinder* binder : binders) {
      EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);
      AIBinder_decStrong(binder);
    }
    for (int fd : fd_numbers) EXPECT_FALSE(IsOpen(fd)) << fd;
  }
}

TEST(ParcelAdopt, RefusesEmptyEntriesAndOversizedData) {
  const int before = CountOpenFds();
  ParcelPtr parcel = NewParcel();
  std::vector<ParcelObject> null_binder;
  // The data holds a correct tag and index for entry 0, so the missing binder is the only reason
  // to refuse. The descriptor case below is built the same way.
  null_binder.push_back({0, binder_host::StrongBinder()});
  EXPECT_EQ(parcel->Adopt(BufferOfWords({1, 0}), std::move(null_binder), {}), STATUS_BAD_VALUE);

  std::vector<ParcelFd> closed_fd;
  closed_fd.push_back({0, UniqueFd()});
  EXPECT_EQ(parcel->Adopt(BufferOfWords({1, 0}), {}, std::move(closed_fd)), STATUS_BAD_VALUE);

  ByteBuffer oversized;
  // One word above the limit, and zeroed, so the index word at 4 is already 0.
  ASSERT_TRUE(oversized.ResizeZeroed(kMaxParcelBytes + 4));
  std::vector<ParcelFd> fds;
  fds.push_back({0, OpenDevNull()});
  // Makes the descriptor entry at 0 valid, leaving the size as the only fault. The count at the
  // end shows that the descriptor passed in with the refused data was closed too.
  StoreWord32(oversized.data(), 1);
  EXPECT_EQ(parcel->Adopt(std::move(oversized), {}, std::move(fds)), STATUS_BAD_VALUE);
  EXPECT_EQ(CountOpenFds(), before);
}

}  // namespace
