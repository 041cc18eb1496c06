// The three dispatch functions, driven through AIBinder_transact on local binders with
// hand-built requests: what reaches the operation, what the reply holds, what is refused.
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgoCallback.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgoListener.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "interface/meta_constants.h"
#include "interface/parcel_util.h"
#include "interface/recording_algo.h"
#include "support/child_process.h"
#include "support/proc_self.h"

namespace offlinealgo_test {
namespace {

using ::aidl::vendor::vaurn::hardware::offlinealgo::BnOfflineAlgoCallback;
using ::aidl::vendor::vaurn::hardware::offlinealgo::BnOfflineAlgoListener;
using ::aidl::vendor::vaurn::hardware::offlinealgo::IOfflineAlgo;

// Sends raw transactions to the service's binder without a proxy, so a test controls each value in
// the request and sees the reply as it was written. The service answers 7 unless a test changes
// it, which tells a real return value from a zero.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() { algo->int_return = 7; }

  std::shared_ptr<RecordingAlgo> algo = ndk::SharedRefBase::make<RecordingAlgo>();
  ndk::SpAIBinder binder = algo->asBinder();
};

// A refused or failed transaction hands back no reply, or an empty one.
void ExpectNoReplyBody(const Reply& reply) {
  // Both outcomes are accepted: with no parcel there is nothing to check, and a parcel that exists
  // must hold no bytes.
  if (reply.parcel.get() != nullptr) {
    EXPECT_EQ(AParcel_getDataSize(reply.parcel.get()), 0);
  }
}

TEST_F(DispatchTest, CodesOutsideEachInterfaceAreRefusedWithoutReachingTheObject) {
  auto listener = ndk::SharedRefBase::make<BnOfflineAlgoListener>();
  auto callback = ndk::SharedRefBase::make<BnOfflineAlgoCallback>();
  struct Case {
    const char* name;
    ndk::SpAIBinder target;
    std::vector<transaction_code_t> codes;
  };
  const Case cases[] = {
      {"algo", binder, {0, 10, 16777212}},
      {"listener", listener->asBinder(), {0, 1, 3, 7, 9, 10, 16777212}},
      {"callback", callback->asBinder(), {0, 1, 3, 7, 9, 10, 16777212}},
  };
  for (const Case& c : cases) {
    for (transaction_code_t code : c.codes) {
      SCOPED_TRACE(std::string(c.name) + " code " + std::to_string(code));
      Reply reply = Send(c.target, code, [](AParcel* in) { AParcel_writeInt32(in, 1); });
      EXPECT_EQ(reply.rc, STATUS_UNKNOWN_TRANSACTION);
      ExpectNoReplyBody(reply);
    }
  }
  EXPECT_TRUE(algo->calls().empty());
}

TEST_F(DispatchTest, VersionAndHashAreAnsweredFromConstants) {
  // The listener and callback stubs are complete classes: no subclass needed.
  auto listener = ndk::SharedRefBase::make<BnOfflineAlgoListener>();
  auto callback = ndk::SharedRefBase::make<BnOfflineAlgoCallback>();
  const std::pair<const char*, ndk::SpAIBinder> targets[] = {
      {"algo", binder}, {"listener", listener->asBinder()}, {"callback", callback->asBinder()}};
  for (const auto& [name, target] : targets) {
    SCOPED_TRACE(name);
    // Sent without arguments. The reply has the same shape as that of an ordinary method: a status
    // header, then the value, then nothing more.
    Reply version = Send(target, kVersionCode);
    ASSERT_EQ(version.rc, STATUS_OK);
    EXPECT_TRUE(ReadHeader(version.parcel.get()).isOk());
    int32_t answer = 0;
    EXPECT_EQ(AParcel_readInt32(version.parcel.get(), &answer), STATUS_OK);
    EXPECT_EQ(answer, 1);
    EXPECT_TRUE(AtEnd(version.parcel.get()));

    Reply hash = Send(target, kHashCode);
    ASSERT_EQ(hash.rc, STATUS_OK);
    EXPECT_TRUE(ReadHeader(hash.parcel.get()).isOk());
    EXPECT_EQ(ReadString(hash.parcel.get()), kHash);
    EXPECT_TRUE(AtEnd(hash.parcel.get()));
  }
  // The stub answers both codes by itself, so neither request shows up among the calls of the
  // service.
  EXPECT_TRUE(algo->calls().empty());
}

// Each interface describes its own methods, from a constant, with the codes its header gives;
// the request's content does not matter and the object is not asked.
TEST_F(DispatchTest, MethodDescriptionsAreAnsweredFromConstants) {
  auto listener = ndk::SharedRefBase::make<BnOfflineAlgoListener>();
  auto callback = ndk::SharedRefBase::make<BnOfflineAlgoCallback>();
  const struct {
    const char* name;
    ndk::SpAIBinder target;
    std::string expected;
  } cases[] = {{"algo", binder, std::string(kAlgoMethods) + kMetaMethods},
               {"listener", listener->asBinder(), kMetaMethods},
               {"callback", callback->asBinder(), kMetaMethods}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply methods = Send(c.target, kMethodsCode, [](AParcel* in) { AParcel_writeInt32(in, 5); });
    ASSERT_EQ(methods.rc, STATUS_OK);
    EXPECT_TRUE(ReadHeader(methods.parcel.get()).isOk());
    EXPECT_EQ(ReadString(methods.parcel.get()), c.expected);
    EXPECT_TRUE(AtEnd(methods.parcel.get()));
  }
  // The codes in the description are the header's.
  EXPECT_EQ(IOfflineAlgo::TRANSACTION_getInterfaceMethods, kMethodsCode);
  EXPECT_EQ(IOfflineAlgo::TRANSACTION_QueryAblity, 6u);
  EXPECT_TRUE(algo->calls().empty());
}

// A well-formed request for each method, and what its OK reply holds after the header when
// the service answers 7, true, an untouched record and the version list {("v1", "v2")}.
struct MethodCase {
  const char* name;
  transaction_code_t code;
  // May be empty, as for GetVersion, which takes no arguments.
  std::function<void(AParcel*)> args;
  // Filled in the order op, strs, value, id, listener. Fields left out of the table keep their
  // defaults, and ExpectCall compares those too.
  RecordingAlgo::Call expected;
  // Starts right after the status header and has to read everything that follows, because the
  // caller then checks that the parcel is at its end.
  std::function<void(const AParcel*)> check_results;
};

// Moves the read position forward by one int32, so consecutive calls spell out the layout of a
// reply.
void ExpectInt32(const AParcel* out, int32_t expected) {
  int32_t value = 0;
  EXPECT_EQ(AParcel_readInt32(out, &value), STATUS_OK);
  EXPECT_EQ(value, expected);
}

std::vector<MethodCase> MethodCases() {
  // The returned function holds its own copy of the texts, since it is run long after this helper
  // and its argument are gone.
  auto strings = [](std::vector<std::string> texts) {
    return [texts](AParcel* in) {
      for (const std::string& t : texts) WriteString(in, t);
    };
  };
  auto int_result = [](const AParcel* out) { ExpectInt32(out, 7); };
  auto param_args = [](AParcel* in) {
    WriteString(in, "a");
    WriteString(in, "b");
    WriteString(in, "c");
    VnOffLineAlgoParam param;
    // Puts a presence marker of 1 in front of the param, the same layout that the Process case
    // builds by hand with an int32 and writeToParcel.
    ASSERT_EQ(ndk::AParcel_writeData(in, param), STATUS_OK);
  };
  auto param_results = [](const AParcel* out) {
    ExpectInt32(out, 7);
    VnOffLineAlgoParam param;
    EXPECT_EQ(ndk::AParcel_readData(out, &param), STATUS_OK);
  };
  return {
      {"InitAlg", 1, strings({"first", "second"}), {"InitAlg", {"first", "second"}}, int_result},
      {"DeInitAlg", 2, strings({"first", ""}), {"DeInitAlg", {"first", ""}}, int_result},
      {"Process",
       3,
       [](AParcel* in) {
         WriteString(in, "p1");
         WriteString(in, "p2");
         AParcel_writeInt32(in, 1);
         VnOffLineAlgoData data;
         ASSERT_EQ(data.writeToParcel(in), STATUS_OK);
       },
       {"Process", {"p1", "p2"}},
       [](const AParcel* out) {
         // The return value comes first, then the presence marker, then the record; reading in
         // another order would misinterpret the bytes.
         ExpectInt32(out, 7);
         ExpectInt32(out, 1);
         VnOffLineAlgoData data;
         EXPECT_EQ(data.readFromParcel(out), STATUS_OK);
       }},
      {"GetParam", 4, param_args, {"GetParam", {"a", "b", "c"}}, param_results},
      {"SetParam", 5, param_args, {"SetParam", {"a", "b", "c"}}, param_results},
      {"QueryAblity",
       6,
       strings({"q1", "q2"}),
       {"QueryAblity", {"q1", "q2"}},
       [](const AParcel* out) {
         bool value = false;
         EXPECT_EQ(AParcel_readBool(out, &value), STATUS_OK);
         EXPECT_TRUE(value);
       }},
      {"registerListener",
       7,
       [](AParcel* in) {
         AParcel_writeStrongBinder(in, nullptr);
         AParcel_writeInt32(in, -5);
         // Needs more than 32 bits: cut to an int32 it would arrive as 0, so the expected id also
         // proves the width of the field.
         AParcel_writeInt64(in, int64_t{1} << 40);
       },
       {"registerListener", {}, -5, int64_t{1} << 40, nullptr},
       [](const AParcel*) {}},
      {"unregisterListener",
       8,
       [](AParcel* in) {
         // Unlike registerListener there is no int32 between the binder and the id, and the
         // recorded `value` is expected to stay 0.
         AParcel_writeStrongBinder(in, nullptr);
         AParcel_writeInt64(in, -3);
       },
       {"unregisterListener", {}, 0, -3, nullptr},
       [](const AParcel*) {}},
      {"GetVersion",
       9,
       nullptr,
       {"GetVersion", {}},
       [](const AParcel* out) {
         std::vector<OfflineAlgoVersionResult> results;
         EXPECT_EQ(ndk::AParcel_readData(out, &results), STATUS_OK);
         EXPECT_EQ(results, (std::vector<OfflineAlgoVersionResult>{{"v1", "v2"}}));
       }},
  };
}

// Compares field by field, so a failure names the field that differs. Listeners are compared by
// pointer, which means the same object and not an equal one.
void ExpectCall(const RecordingAlgo::Call& actual, const RecordingAlgo::Call& expected) {
  EXPECT_EQ(actual.op, expected.op);
  EXPECT_EQ(actual.strs, expected.strs);
  EXPECT_EQ(actual.value, expected.value);
  EXPECT_EQ(actual.id, expected.id);
  EXPECT_EQ(actual.listener, expected.listener);
}

TEST_F(DispatchTest, EachMethodReachesItsOperationAndRepliesInItsLayout) {
  algo->bool_return = true;
  algo->versions = {{"v1", "v2"}};
  for (const MethodCase& c : MethodCases()) {
    SCOPED_TRACE(c.name);
    // One service handles all the cases and its list keeps growing, so each request is checked as
    // exactly one new entry, the last.
    size_t before = algo->calls().size();
    Reply reply = Send(binder, c.code, c.args);
    ASSERT_EQ(reply.rc, STATUS_OK);
    ASSERT_EQ(algo->calls().size(), before + 1);
    ExpectCall(algo->calls().back(), c.expected);
    EXPECT_TRUE(ReadHeader(reply.parcel.get()).isOk());
    c.check_results(reply.parcel.get());
    EXPECT_TRUE(AtEnd(reply.parcel.get()));
  }
}

TEST_F(DispatchTest, RefusedOperationRepliesWithItsStatusHeaderAlone) {
  // A function and not a stored status, because a ScopedAStatus can only be moved and each of the
  // nine calls needs its own.
  algo->status = [] { return ndk::ScopedAStatus::fromServiceSpecificError(9); };
  algo->versions = {{"v1", "v2"}};
  for (const MethodCase& c : MethodCases()) {
    SCOPED_TRACE(c.name);
    Reply reply = Send(binder, c.code, c.args);
    // The transaction itself succeeds. The refusal travels inside the reply, in the header, and is
    // a different thing from a failed return code.
    ASSERT_EQ(reply.rc, STATUS_OK);
    ndk::ScopedAStatus status = ReadHeader(reply.parcel.get());
    // isOk() is also false for a null status, so this check comes first to show that there is a
    // status to look at.
    ASSERT_NE(status.get(), nullptr);
    EXPECT_FALSE(status.isOk());
    EXPECT_EQ(status.getServiceSpecificError(), 9);
    EXPECT_TRUE(AtEnd(reply.parcel.get()));
  }
  // The refusals came from the operations themselves: all nine requests reached the service.
  EXPECT_EQ(algo->calls().size(), 9u);
}

TEST_F(DispatchTest, TrailingBytesAfterTheArgumentsAreIgnored) {
  Reply reply = Send(binder, 1, [](AParcel* in) {
    WriteString(in, "x");
    WriteString(in, "y");
    // InitAlg reads two strings and stops, so the 99 and the third string must neither fail the
    // call nor change what is recorded.
    AParcel_writeInt32(in, 99);
    WriteString(in, "extra");
  });
  ASSERT_EQ(reply.rc, STATUS_OK);
  ASSERT_EQ(algo->calls().size(), 1u);
  ExpectCall(algo->calls()[0], {"InitAlg", {"x", "y"}});
  EXPECT_TRUE(ReadHeader(reply.parcel.get()).isOk());
  ExpectInt32(reply.parcel.get(), 7);
  EXPECT_TRUE(AtEnd(reply.parcel.get()));
}

TEST_F(DispatchTest, ArgumentThatCannotBeReadFailsTheTransactionBeforeTheCall) {
  auto two_strings = [](AParcel* in) {
    WriteString(in, "s1");
    WriteString(in, "s2");
  };
  struct Case {
    const char* name;
    transaction_code_t code;
    std::function<void(AParcel*)> args;
    binder_status_t expected;  // STATUS_OK: any failure the parcel reports
  };
  // Three kinds of damage: a marker of 0 where a record is required, a record size too small to be
  // valid, and arguments that are missing or null. The first two have a fixed error code; for the
  // rest it is enough that the transaction fails.
  const Case cases[] = {
      {"Process data marker 0", 3,
       [&](AParcel* in) {
         two_strings(in);
         AParcel_writeInt32(in, 0);
       },
       STATUS_UNEXPECTED_NULL},
      {"GetParam param marker 0", 4,
       [&](AParcel* in) {
         two_strings(in);
         WriteString(in, "s3");
         AParcel_writeInt32(in, 0);
       },
       STATUS_UNEXPECTED_NULL},
      {"Process envelope size 3", 3,
       [&](AParcel* in) {
         two_strings(in);
         AParcel_writeInt32(in, 1);
         // The size includes its own four bytes, so 3 is impossible. A size of 4 is the smallest
         // valid one and is accepted, as ParamEnvelopeOfSizeFourGivesTheOperationAnEmptyParam
         // shows.
         AParcel_writeInt32(in, 3);
       },
       STATUS_BAD_VALUE},
      {"Process without data", 3, two_strings, STATUS_OK},
      {"InitAlg second string missing", 1, [](AParcel* in) { WriteString(in, "s1"); }, STATUS_OK},
      {"QueryAblity null string", 6,
       [](AParcel* in) {
         WriteString(in, "s1");
         // Length -1 writes a null string, which is present in the parcel but can't be read into a
         // plain string argument.
         AParcel_writeString(in, nullptr, -1);
       },
       STATUS_OK},
      {"SetParam third string missing", 5, two_strings, STATUS_OK},
      {"registerListener nothing", 7, nullptr, STATUS_OK},
      {"registerListener id missing", 7,
       [](AParcel* in) {
         AParcel_writeStrongBinder(in, nullptr);
         AParcel_writeInt32(in, 1);
       },
       STATUS_OK},
      {"unregisterListener id missing", 8,
       [](AParcel* in) { AParcel_writeStrongBinder(in, nullptr); }, STATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = Send(binder, c.code, c.args);
    if (c.expected != STATUS_OK) {
      EXPECT_EQ(reply.rc, c.expected);
    } else {
      EXPECT_NE(reply.rc, STATUS_OK);
    }
    ExpectNoReplyBody(reply);
  }
  // Arguments are all read before the operation is called, so even a request that breaks off at
  // its last argument has no effect on the service.
  EXPECT_TRUE(algo->calls().empty());
}

TEST_F(DispatchTest, ProcessReplyHoldsReturnValueMarkerAndTheRecordAsLeft) {
  algo->int_return = 5;
  // Leaves handle1 as received and fills the two other fields, so the reply has to carry both what
  // the caller sent and what the operation added.
  algo->on_data = [](VnOffLineAlgoData* data) {
    EXPECT_EQ(data->handle1.ints, (std::vector<int32_t>{1}));
    data->handles.push_back(MakeHandle({}, {10, 11}));
    data->handle2 = MakeHandle({}, {20});
  };
  Reply reply = Send(binder, 3, [](AParcel* in) {
    WriteString(in, "a");
    WriteString(in, "b");
    AParcel_writeInt32(in, 1);
    VnOffLineAlgoData data;
    data.handle1 = MakeHandle({}, {1});
    ASSERT_EQ(data.writeToParcel(in), STATUS_OK);
  });
  ASSERT_EQ(reply.rc, STATUS_OK);
  const AParcel* out = reply.parcel.get();
  EXPECT_TRUE(ReadHeader(out).isOk());
  // Followed by the marker 1 and the record. The value 5 replaces the fixture's 7, so it can't be
  // confused with the default answer.
  ExpectInt32(out, 5);
  ExpectInt32(out, 1);
  VnOffLineAlgoData back;
  ASSERT_EQ(back.readFromParcel(out), STATUS_OK);
  ASSERT_EQ(back.handles.size(), 1u);
  EXPECT_EQ(back.handles[0].ints, (std::vector<int32_t>{10, 11}));
  EXPECT_EQ(back.handle1.ints, (std::vector<int32_t>{1}));
  EXPECT_EQ(back.handle2.ints, (std::vector<int32_t>{20}));
  EXPECT_TRUE(AtEnd(out));
}

// With no versions set, the list is still present in the reply: a count of 0 follows the header,
// and then the parcel ends.
TEST_F(DispatchTest, EmptyVersionListIsACountOfZero) {
  Reply reply = Send(binder, 9);
  ASSERT_EQ(reply.rc, STATUS_OK);
  EXPECT_TRUE(ReadHeader(reply.parcel.get()).isOk());
  ExpectInt32(reply.parcel.get(), 0);
  EXPECT_TRUE(AtEnd(reply.parcel.get()));
}

TEST_F(DispatchTest, ParamEnvelopeOfSizeFourGivesTheOperationAnEmptyParam) {
  // Starts false and is set only by the hook, so the test also fails if the operation is not
  // reached.
  bool saw_empty = false;
  algo->on_param = [&](VnOffLineAlgoParam* param) {
    saw_empty = param->handle1.fds.empty() && param->handle1.ints.empty() &&
                param->handle2.fds.empty() && param->handle2.ints.empty();
  };
  Reply reply = Send(binder, 4, [](AParcel* in) {
    WriteString(in, "a");
    WriteString(in, "b");
    WriteString(in, "c");
    AParcel_writeInt32(in, 1);
    // The size covers just the size field itself: the envelope ends before its first handle, and
    // the param keeps its default, empty handles.
    AParcel_writeInt32(in, 4);
  });
  ASSERT_EQ(reply.rc, STATUS_OK);
  EXPECT_TRUE(saw_empty);
  EXPECT_TRUE(ReadHeader(reply.parcel.get()).isOk());
}

TEST_F(DispatchTest, ListenerArrivesAsTheLocalObjectOrEmpty) {
  auto listener = ndk::SharedRefBase::make<BnOfflineAlgoListener>();
  const std::pair<const char*, std::shared_ptr<IOfflineAlgoListener>> cases[] = {
      {"empty", nullptr}, {"local object", listener}};
  for (const auto& c : cases) {
    const std::shared_ptr<IOfflineAlgoListener>& sent = c.second;
    for (transaction_code_t code : {7u, 8u}) {
      SCOPED_TRACE(std::string(c.first) + " code " + std::to_string(code));
      Reply reply = Send(binder, code, [&, code = code](AParcel* in) {
        ASSERT_EQ(IOfflineAlgoListener::writeToParcel(in, sent), STATUS_OK);
        // Only code 7 carries an int32 between the listener and the id. Written for code 8 as
        // well, it would be read as part of the id.
        if (code == 7) AParcel_writeInt32(in, 0);
        AParcel_writeInt64(in, 0);
      });
      ASSERT_EQ(reply.rc, STATUS_OK);
      // A binder of this process resolves to the object behind it, so the pointer is the one that
      // was sent; an empty reference arrives empty.
      EXPECT_EQ(algo->calls().back().listener, sent);
    }
  }
}

// The operation's record owns what it received; whatever it leaves there moves into an OK
// reply (the very descriptor, not a duplicate), and a refused reply's record closes it once the
// reply is written.
TEST_F(DispatchTest, DescriptorsLeftInTheRecordAreClosedAfterTheReply) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int baseline = testing_support::CountOpenFds();
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "ok");
    algo->status = [refuse] {
      return refuse ? ndk::ScopedAStatus::fromServiceSpecificError(1) : ndk::ScopedAStatus::ok();
    };
    int seen_fd = -1;
    algo->on_data = [&](VnOffLineAlgoData* data) {
      ASSERT_EQ(data->handle1.fds.size(), 1u);
      seen_fd = data->handle1.fds[0].get();
      EXPECT_TRUE(SameFile(seen_fd, pipe_fds[0]));
    };
    {
      Reply reply = Send(binder, 3, [&](AParcel* in) {
        WriteString(in, "a");
        WriteString(in, "b");
        AParcel_writeInt32(in, 1);
        VnOffLineAlgoData data;
        data.handle1 = MakeHandle({pipe_fds[0]}, {});
        ASSERT_EQ(data.writeToParcel(in), STATUS_OK);
      });
      ASSERT_EQ(reply.rc, STATUS_OK);
      ASSERT_NE(seen_fd, -1);
      EXPECT_EQ(IsOpen(seen_fd), !refuse);  // the reply's now, or closed with the record
      ndk::ScopedAStatus status = ReadHeader(reply.parcel.get());
      EXPECT_EQ(status.isOk(), !refuse);
      if (!refuse) {
        ExpectInt32(reply.parcel.get(), 7);
        ExpectInt32(reply.parcel.get(), 1);
        VnOffLineAlgoData back;
        ASSERT_EQ(back.readFromParcel(reply.parcel.get()), STATUS_OK);
        ASSERT_EQ(back.handle1.fds.size(), 1u);
        EXPECT_EQ(back.handle1.fds[0].get(), seen_fd);
        EXPECT_TRUE(SameFile(back.handle1.fds[0].get(), pipe_fds[0]));
      }
      EXPECT_TRUE(AtEnd(reply.parcel.get()));
    }
    EXPECT_EQ(testing_support::CountOpenFds(), baseline);
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace
}  // namespace offlinealgo_test
