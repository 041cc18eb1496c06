// Status objects and the status header that carries them in a reply.
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/parcel_ptr.h"

namespace {

// Lets unique_ptr release a status through AStatus_delete, as the C API requires for its opaque
// objects.
struct StatusDeleter {
  void operator()(AStatus* status) const { AStatus_delete(status); }
};
using StatusPtr = std::unique_ptr<AStatus, StatusDeleter>;

using testing_support::ParcelPtr;

// AStatus_getDescription hands over a string that must go back through AStatus_deleteDescription,
// so the text is copied before it is released.
std::string Describe(const AStatus* status) {
  const char* text = AStatus_getDescription(status);
  std::string copy = text != nullptr ? text : "(null)";
  AStatus_deleteDescription(text);
  return copy;
}

// One row: how to make a status, and what the getters must then answer. A factory rather than a
// pointer lets both tests that use the table own and free fresh objects.
struct StatusCase {
  const char* name;
  std::function<AStatus*()> make;
  bool ok;
  binder_exception_t exception;
  int32_t service_specific;
  binder_status_t status;
  const char* message;
  const char* description;
};

const std::vector<StatusCase>& StatusCases() {
  // Built once, then shared by the constructor test and the round trip. service_specific is
  // non-zero only under EX_SERVICE_SPECIFIC, and status differs from STATUS_OK only under
  // EX_TRANSACTION_FAILED. Those two kinds also put their code ahead of the message in the
  // description: error 7 with "message" reads '7: message', and status -5, which has no name,
  // reads '-5: '.
  static const std::vector<StatusCase> cases = {
      {"new ok", [] { return AStatus_newOk(); }, true, EX_NONE, 0, STATUS_OK, "",
       "Status(0, EX_NONE): ''"},
      {"from status ok", [] { return AStatus_fromStatus(STATUS_OK); }, true, EX_NONE, 0, STATUS_OK,
       "", "Status(0, EX_NONE): ''"},
      {"from status dead object", [] { return AStatus_fromStatus(STATUS_DEAD_OBJECT); }, false,
       EX_TRANSACTION_FAILED, 0, STATUS_DEAD_OBJECT, "",
       "Status(-129, EX_TRANSACTION_FAILED): 'DEAD_OBJECT: '"},
      {"from status without a name", [] { return AStatus_fromStatus(-5); }, false,
       EX_TRANSACTION_FAILED, 0, -5, "", "Status(-129, EX_TRANSACTION_FAILED): '-5: '"},
      {"exception none", [] { return AStatus_fromExceptionCode(EX_NONE); }, true, EX_NONE, 0,
       STATUS_OK, "", "Status(0, EX_NONE): ''"},
      {"exception none drops message",
       [] { return AStatus_fromExceptionCodeWithMessage(EX_NONE, "ignored"); }, true, EX_NONE, 0,
       STATUS_OK, "", "Status(0, EX_NONE): ''"},
      {"exception with message",
       [] { return AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, "bad width"); }, false,
       EX_ILLEGAL_ARGUMENT, 0, STATUS_OK, "bad width",
       "Status(-3, EX_ILLEGAL_ARGUMENT): 'bad width'"},
      {"exception with null message",
       [] { return AStatus_fromExceptionCodeWithMessage(EX_SECURITY, nullptr); }, false,
       EX_SECURITY, 0, STATUS_OK, "", "Status(-1, EX_SECURITY): ''"},
      {"service specific as exception code",
       [] { return AStatus_fromExceptionCode(EX_SERVICE_SPECIFIC); }, false, EX_SERVICE_SPECIFIC, 0,
       STATUS_OK, "", "Status(-8, EX_SERVICE_SPECIFIC): '0: '"},
      {"service specific", [] { return AStatus_fromServiceSpecificError(-3); }, false,
       EX_SERVICE_SPECIFIC, -3, STATUS_OK, "", "Status(-8, EX_SERVICE_SPECIFIC): '-3: '"},
      {"service specific with message",
       [] { return AStatus_fromServiceSpecificErrorWithMessage(7, "message"); }, false,
       EX_SERVICE_SPECIFIC, 7, STATUS_OK, "message",
       "Status(-8, EX_SERVICE_SPECIFIC): '7: message'"},
      // Never a failed transaction that claims STATUS_OK.
      {"transaction failed as exception code",
       [] { return AStatus_fromExceptionCode(EX_TRANSACTION_FAILED); }, false,
       EX_TRANSACTION_FAILED, 0, STATUS_FAILED_TRANSACTION, "",
       "Status(-129, EX_TRANSACTION_FAILED): 'FAILED_TRANSACTION: '"},
      {"unknown exception", [] { return AStatus_fromExceptionCodeWithMessage(42, "x"); }, false, 42,
       0, STATUS_OK, "x", "Status(42, EX_UNKNOWN): 'x'"},
  };
  return cases;
}

TEST(AStatus, ConstructorsGettersAndDescriptions) {
  for (const StatusCase& c : StatusCases()) {
    SCOPED_TRACE(c.name);
    StatusPtr status(c.make());
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(AStatus_isOk(status.get()), c.ok);
    EXPECT_EQ(AStatus_getExceptionCode(status.get()), c.exception);
    EXPECT_EQ(AStatus_getServiceSpecificError(status.get()), c.service_specific);
    EXPECT_EQ(AStatus_getStatus(status.get()), c.status);
    // Compares the characters: a status without a message must answer an empty string, and a null
    // pointer would fail.
    EXPECT_STREQ(AStatus_getMessage(status.get()), c.message);
    EXPECT_EQ(Describe(status.get()), c.description);
  }
}

TEST(AStatus, NullIsNeverOk) {
  AStatus_delete(nullptr);
  EXPECT_FALSE(AStatus_isOk(nullptr));
  EXPECT_NE(AStatus_getStatus(nullptr), STATUS_OK);
  EXPECT_STREQ(AStatus_getMessage(nullptr), "");
}

// Every status that can travel comes back with the same fields, at the position its writer
// ended on.
TEST(StatusHeader, RoundTripsEveryTravellingStatus) {
  for (const StatusCase& c : StatusCases()) {
    // A failed transaction has no header form: the writer returns its status instead, as
    // FailedTransactionWritesNothingAndReturnsItsStatus checks.
    if (c.exception == EX_TRANSACTION_FAILED) continue;
    SCOPED_TRACE(c.name);
    StatusPtr status(c.make());
    ParcelPtr parcel(AParcel_create());
    ASSERT_EQ(AParcel_writeStatusHeader(parcel.get(), status.get()), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 99), STATUS_OK);  // what follows the header
    // Steps back over the four bytes of the 99. For an ok status the header is one word, so the
    // position is 8 here and header_end is 4.
    const int32_t header_end = AParcel_getDataPosition(parcel.get()) - 4;

    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    AStatus* raw = nullptr;
    ASSERT_EQ(AParcel_readStatusHeader(parcel.get(), &raw), STATUS_OK);
    // Takes ownership at once, so a failing ASSERT further down cannot leak the status.
    StatusPtr read(raw);
    // Stopping early or late would make the value after the header come out wrong, which the read
    // of 99 confirms from the other side.
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), header_end);
    EXPECT_EQ(AStatus_getExceptionCode(read.get()), c.exception);
    EXPECT_EQ(AStatus_getServiceSpecificError(read.get()), c.service_specific);
    EXPECT_STREQ(AStatus_getMessage(read.get()), c.message);
    int32_t next = 0;
    ASSERT_EQ(AParcel_readInt32(parcel.get(), &next), STATUS_OK);
    EXPECT_EQ(next, 99);
  }
}

// Checks the raw words, because a round trip would still pass if writer and reader changed the
// layout together.
TEST(StatusHeader, LayoutIsExceptionMessageThenServiceSpecificError) {
  struct Case {
    const char* name;
    std::function<AStatus*()> make;
    std::vector<int32_t> words;
  };
  // A null message is length -1 with no bytes after it. "abc" is length 3, then 61 62 63 and a
  // terminating 00, which read as one little-endian word give 0x00636261; the error 7 follows, 16
  // bytes in all.
  const std::vector<Case> cases = {
      {"ok", [] { return AStatus_newOk(); }, {EX_NONE}},
      {"exception without message",
       [] { return AStatus_fromExceptionCode(EX_ILLEGAL_STATE); },
       {EX_ILLEGAL_STATE, -1}},
      {"service specific with message",
       [] { return AStatus_fromServiceSpecificErrorWithMessage(7, "abc"); },
       {EX_SERVICE_SPECIFIC, 3, 0x00636261, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusPtr status(c.make());
    ParcelPtr parcel(AParcel_create());
    ASSERT_EQ(AParcel_writeStatusHeader(parcel.get(), status.get()), STATUS_OK);
    // The loop below reads just the expected words, so surplus output would show only here.
    ASSERT_EQ(AParcel_getDataSize(parcel.get()), static_cast<int32_t>(c.words.size() * 4));
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    for (int32_t expected : c.words) {
      int32_t word = 0;
      ASSERT_EQ(AParcel_readInt32(parcel.get(), &word), STATUS_OK);
      EXPECT_EQ(word, expected);
    }
  }
}

// The first status keeps its own code; the second, made from the bare exception code, carries
// STATUS_FAILED_TRANSACTION. The return value tells the caller that no header was written, and the
// parcel stays empty.
TEST(StatusHeader, FailedTransactionWritesNothingAndReturnsItsStatus) {
  ParcelPtr parcel(AParcel_create());
  StatusPtr dead(AStatus_fromStatus(STATUS_DEAD_OBJECT));
  EXPECT_EQ(AParcel_writeStatusHeader(parcel.get(), dead.get()), STATUS_DEAD_OBJECT);
  StatusPtr failed(AStatus_fromExceptionCode(EX_TRANSACTION_FAILED));
  EXPECT_EQ(AParcel_writeStatusHeader(parcel.get(), failed.get()), STATUS_FAILED_TRANSACTION);
  EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
  EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
}

// Malformed headers from a peer: refused, position unchanged, no status handed out.
TEST(StatusHeader, ReadRejectsMalformedHeaders) {
  struct Case {
    const char* name;
    std::vector<int32_t> words;
    binder_status_t expected;
  };
  // In the 64 case the claimed length exceeds the one word left, which counts as a bad value;
  // running out where a fixed word is due is not enough data. EX_TRANSACTION_FAILED is refused,
  // matching a writer that does not send it.
  const std::vector<Case> cases = {
      {"empty", {}, STATUS_NOT_ENOUGH_DATA},
      {"transaction failed", {EX_TRANSACTION_FAILED, -1}, STATUS_BAD_VALUE},
      {"reply header", {EX_HAS_REPLY_HEADER, -1}, STATUS_BAD_VALUE},
      {"exception without message", {EX_SECURITY}, STATUS_NOT_ENOUGH_DATA},
      {"message longer than data", {EX_SECURITY, 64, 0}, STATUS_BAD_VALUE},
      {"service specific without error", {EX_SERVICE_SPECIFIC, -1}, STATUS_NOT_ENOUGH_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParcelPtr parcel(AParcel_create());
    for (int32_t word : c.words) ASSERT_EQ(AParcel_writeInt32(parcel.get(), word), STATUS_OK);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    AStatus* raw = nullptr;
    EXPECT_EQ(AParcel_readStatusHeader(parcel.get(), &raw), c.expected);
    EXPECT_EQ(raw, nullptr);
    // Holds even when the failure comes late: {EX_SERVICE_SPECIFIC, -1} is well formed for 8 bytes
    // before the error is missing.
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
  }
}

}  // namespace
