// BpOfflineAlgo against far sides that answer whatever the test scripts: request layouts,
// the failure table (what the caller's variables hold afterwards), the default fallback.
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgoListener.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/BpOfflineAlgo.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interface/fake_far_side.h"
#include "interface/parcel_util.h"

namespace offlinealgo_test {
namespace {

using ::aidl::vendor::vaurn::hardware::offlinealgo::BnOfflineAlgoListener;
using ::aidl::vendor::vaurn::hardware::offlinealgo::BpOfflineAlgo;
using ::aidl::vendor::vaurn::hardware::offlinealgo::IOfflineAlgo;
using ::aidl::vendor::vaurn::hardware::offlinealgo::IOfflineAlgoDefault;
using ::aidl::vendor::vaurn::hardware::offlinealgo::IOfflineAlgoListener;
using ::aidl::vendor::vaurn::hardware::offlinealgo::OfflineAlgoVersionResult;
using ::aidl::vendor::vaurn::hardware::offlinealgo::VnOffLineAlgoData;
using ::aidl::vendor::vaurn::hardware::offlinealgo::VnOffLineAlgoParam;
using Versions = std::vector<OfflineAlgoVersionResult>;

// A reply a well-behaved service would give to `code`: 7, true, an empty record, no versions.
binder_status_t GoodReply(transaction_code_t code, AParcel* out) {
  // The status header comes before any value, because a proxy reads it first and goes on to the
  // values only when it says OK.
  binder_status_t rc = WriteOkHeader(out);
  if (rc != STATUS_OK) return rc;
  switch (code) {
    case 1:
    case 2:
      return AParcel_writeInt32(out, 7);
    case 3:
      // The order is the return value, then a marker of 1 for "record present", then the record.
      // The marker is written by hand because writeToParcel writes the record alone, whereas
      // AParcel_writeData in the next case adds it itself.
      AParcel_writeInt32(out, 7);
      AParcel_writeInt32(out, 1);
      return VnOffLineAlgoData().writeToParcel(out);
    case 4:
    case 5:
      AParcel_writeInt32(out, 7);
      return ndk::AParcel_writeData(out, VnOffLineAlgoParam());
    case 6:
      return AParcel_writeBool(out, true);
    case 9:
      // An array count of 0, which a proxy reads as an empty list and not as a null one.
      return AParcel_writeInt32(out, 0);
  }
  // Codes 7 and 8 end up here: the listener calls return no value, so the header is their whole
  // reply.
  return STATUS_OK;
}

class ProxyTest : public ::testing::Test {
 protected:
  // far has to be declared before proxy, whose initialiser takes its binder. Each test gets a new
  // pair, but a default installed through setDefaultImpl belongs to the process and stays behind
  // after the test.
  FakeFarSide far{IOfflineAlgo::descriptor};
  std::shared_ptr<BpOfflineAlgo> proxy = ndk::SharedRefBase::make<BpOfflineAlgo>(far.binder());
};

// Each call runs against a handler that reads the request in the order the far side would, checks
// that nothing is left over, and then answers through GoodReply so that the proxy's reading of the
// reply succeeds too.
TEST_F(ProxyTest, RequestsCarryTheArgumentsInOrderAfterTheToken) {
  auto listener = ndk::SharedRefBase::make<BnOfflineAlgoListener>();
  VnOffLineAlgoData data;
  data.handle1 = MakeHandle({}, {4, 5});
  VnOffLineAlgoParam param;
  param.handle2 = MakeHandle({}, {6});
  int32_t ret = 0;
  bool bret = false;
  Versions results;

  // Builds a checker that reads one string for each expected text and leaves the parcel position
  // just behind the last. The list is copied into the inner lambda because that lambda outlives
  // the parameter.
  auto strings = [](std::vector<std::string> expected) {
    return [expected](const AParcel* in) {
      for (const std::string& text : expected) EXPECT_EQ(ReadString(in), text);
    };
  };
  // One row per request: the proxy call to make, the transaction code it must use, and a checker
  // that has to consume every argument.
  struct Case {
    const char* name;
    std::function<ndk::ScopedAStatus()> call;
    transaction_code_t code;
    std::function<void(const AParcel*)> check;
  };
  const Case cases[] = {
      {"InitAlg", [&] { return proxy->InitAlg("i1", "i2", &ret); }, 1, strings({"i1", "i2"})},
      {"DeInitAlg", [&] { return proxy->DeInitAlg("i1", "i2", &ret); }, 2, strings({"i1", "i2"})},
      {"Process", [&] { return proxy->Process("p1", "", &data, &ret); }, 3,
       [&](const AParcel* in) {
         // The strings have to be read first, since they move the parcel on to where the record
         // starts.
         strings({"p1", ""})(in);
         VnOffLineAlgoData sent;
         ASSERT_EQ(ndk::AParcel_readData(in, &sent), STATUS_OK);
         EXPECT_EQ(sent.handle1.ints, (std::vector<int32_t>{4, 5}));
       }},
      {"GetParam", [&] { return proxy->GetParam("g1", "g2", "g3", &param, &ret); }, 4,
       [&](const AParcel* in) {
         strings({"g1", "g2", "g3"})(in);
         VnOffLineAlgoParam sent;
         ASSERT_EQ(ndk::AParcel_readData(in, &sent), STATUS_OK);
         EXPECT_EQ(sent.handle2.ints, (std::vector<int32_t>{6}));
       }},
      {"SetParam",
       [&] {
         param.handle2 = MakeHandle({}, {6});  // GetParam's reply emptied it
         return proxy->SetParam("g1", "g2", "g3", &param, &ret);
       },
       5,
       [&](const AParcel* in) {
         strings({"g1", "g2", "g3"})(in);
         VnOffLineAlgoParam sent;
         ASSERT_EQ(ndk::AParcel_readData(in, &sent), STATUS_OK);
         EXPECT_EQ(sent.handle2.ints, (std::vector<int32_t>{6}));
       }},
      {"QueryAblity", [&] { return proxy->QueryAblity("q1", "q2", &bret); }, 6,
       strings({"q1", "q2"})},
      {"registerListener", [&] { return proxy->registerListener(listener, -5, int64_t{1} << 40); },
       7,
       [&](const AParcel* in) {
         ndk::SpAIBinder sent;
         ASSERT_EQ(AParcel_readStrongBinder(in, sent.getR()), STATUS_OK);
         EXPECT_EQ(sent, listener->asBinder());
         int32_t value = 0;
         int64_t id = 0;
         EXPECT_EQ(AParcel_readInt32(in, &value), STATUS_OK);
         EXPECT_EQ(AParcel_readInt64(in, &id), STATUS_OK);
         EXPECT_EQ(value, -5);
         // An id that needs more than 32 bits shows that it is written as an int64; as an int32 it
         // would arrive wrong and the parcel would be four bytes short.
         EXPECT_EQ(id, int64_t{1} << 40);
       }},
      {"registerListener empty", [&] { return proxy->registerListener(nullptr, 0, 0); }, 7,
       [&](const AParcel* in) {
         ndk::SpAIBinder sent;
         ASSERT_EQ(AParcel_readStrongBinder(in, sent.getR()), STATUS_OK);
         EXPECT_EQ(sent.get(), nullptr);
         // Both integers are read mainly to move past them, as the loop insists that the request
         // is used up.
         int32_t value = -1;
         int64_t id = -1;
         EXPECT_EQ(AParcel_readInt32(in, &value), STATUS_OK);
         EXPECT_EQ(AParcel_readInt64(in, &id), STATUS_OK);
       }},
      {"unregisterListener", [&] { return proxy->unregisterListener(listener, -9); }, 8,
       [&](const AParcel* in) {
         ndk::SpAIBinder sent;
         ASSERT_EQ(AParcel_readStrongBinder(in, sent.getR()), STATUS_OK);
         EXPECT_EQ(sent, listener->asBinder());
         // Unlike registerListener there is no int32 in between: the id follows the binder
         // directly.
         int64_t id = 0;
         EXPECT_EQ(AParcel_readInt64(in, &id), STATUS_OK);
         EXPECT_EQ(id, -9);
       }},
      {"GetVersion", [&] { return proxy->GetVersion(&results); }, 9, [](const AParcel*) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set by the handler. Without it, a proxy that returned success and sent nothing would pass,
    // because the checks inside the handler would never run.
    bool checked = false;
    // The handler refers to locals of this round. The next round replaces it before making a call,
    // and no call follows the last round.
    far.set_handler([&](transaction_code_t code, const AParcel* in, AParcel* out) {
      EXPECT_EQ(code, c.code);
      c.check(in);
      // Catches an argument written twice or one too many, which the checkers would not notice
      // because they stop after what they expect.
      EXPECT_TRUE(AtEnd(in));
      checked = true;
      return GoodReply(code, out);
    });
    EXPECT_TRUE(c.call().isOk());
    EXPECT_TRUE(checked);
  }
}

// What the caller holds after each kind of reply to Process: ret starts at -99 and data's
// handle1 at {42}.
TEST_F(ProxyTest, ProcessLeavesTheCallersValuesAsTheFailureTableSays) {
  // No reply below contains this number, so any write to ret shows, including a reset to 0.
  constexpr int32_t kUntouched = -99;
  // Builds a handler that writes an OK header and then whatever rest adds. An empty rest gives a
  // reply that ends after the header.
  auto header_and = [](std::function<void(AParcel*)> rest) {
    return [rest](transaction_code_t, const AParcel*, AParcel* out) {
      WriteOkHeader(out);
      // The "header only" row passes nullptr, and calling an empty std::function would throw.
      if (rest) rest(out);
      return STATUS_OK;
    };
  };
  struct Case {
    const char* name;
    FakeFarSide::Handler reply;
    bool failed;
    std::optional<binder_status_t> status;  // none: whatever failure the parcel reports
    std::optional<int32_t> ret;             // none: as the failed read left it
    std::vector<int32_t> handle1_ints;
  };
  const Case cases[] = {
      {"transport failure",
       [](auto, auto, auto) { return STATUS_DEAD_OBJECT; },
       true,
       STATUS_DEAD_OBJECT,
       kUntouched,
       {42}},
      {"failed transaction",
       [](auto, auto, auto) { return STATUS_FAILED_TRANSACTION; },
       true,
       STATUS_FAILED_TRANSACTION,
       kUntouched,
       {42}},
      {"empty reply",
       [](auto, auto, auto) { return STATUS_OK; },
       true,
       std::nullopt,
       kUntouched,
       {42}},
      {"header only", header_and(nullptr), true, std::nullopt, std::nullopt, {42}},
      {"zero marker",
       header_and([](AParcel* out) {
         // ret is read before the record, so it already holds 5 when the marker 0 makes the call
         // fail. A failed call can therefore still change ret, while data keeps {42}.
         AParcel_writeInt32(out, 5);
         AParcel_writeInt32(out, 0);
       }),
       true,
       STATUS_UNEXPECTED_NULL,
       5,
       {42}},
      {"envelope size 3",
       header_and([](AParcel* out) {
         AParcel_writeInt32(out, 5);
         AParcel_writeInt32(out, 1);
         // The size counts its own four bytes, so 4 is the smallest valid one. 3 is rejected
         // before any field is read, and handle1 stays {42}.
         AParcel_writeInt32(out, 3);
       }),
       true,
       STATUS_BAD_VALUE,
       5,
       {42}},
      {"envelope size 4",
       header_and([](AParcel* out) {
         AParcel_writeInt32(out, 5);
         AParcel_writeInt32(out, 1);
         // Size 4 covers just the size field. The record is valid but carries no fields, so
         // reading stops there with success and the caller's handle1 keeps {42}.
         AParcel_writeInt32(out, 4);
       }),
       false,
       STATUS_OK,
       5,
       {42}},
      {"full record and trailing bytes",
       header_and([](AParcel* out) {
         AParcel_writeInt32(out, 5);
         VnOffLineAlgoData data;
         data.handle1 = MakeHandle({}, {7, 8});
         ndk::AParcel_writeData(out, data);
         // The proxy does not require the reply to end after the record, so these extra bytes are
         // left unread and the call succeeds.
         AParcel_writeInt32(out, 123);
       }),
       false,
       STATUS_OK,
       5,
       {7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    far.set_handler(c.reply);
    // Fresh values for each row, because some rows change them and the next would otherwise start
    // from the wrong state.
    int32_t ret = kUntouched;
    VnOffLineAlgoData data;
    data.handle1 = MakeHandle({}, {42});
    ndk::ScopedAStatus status = proxy->Process("a", "b", &data, &ret);
    EXPECT_EQ(!status.isOk(), c.failed);
    // Rows without a status or a ret leave it unpinned; the test then demands just that the call
    // failed and that handle1 is as listed.
    if (c.status) {
      EXPECT_EQ(status.getStatus(), *c.status);
    }
    if (c.ret) {
      EXPECT_EQ(ret, *c.ret);
    }
    EXPECT_EQ(data.handle1.ints, c.handle1_ints);
  }
}

TEST_F(ProxyTest, RefusalFromTheServiceIsReturnedAsReadAndTouchesNothing) {
  far.set_handler([](transaction_code_t, const AParcel*, AParcel* out) {
    // The reply holds the refusal and no values after it, so a proxy that read on would meet the
    // end of the parcel and report a different error.
    return WriteHeader(out, ndk::ScopedAStatus::fromServiceSpecificError(9));
  });
  int32_t ret = -99;
  // Starts as true, so that a proxy clearing its output to false before or after the failure would
  // be noticed.
  bool bret = true;
  VnOffLineAlgoParam param;
  param.handle1 = MakeHandle({}, {42});
  Versions results = {{"a", "b"}};
  // The calls cover the different kinds of output: an integer, a record, a bool, none at all and a
  // list.
  const std::pair<const char*, std::function<ndk::ScopedAStatus()>> calls[] = {
      {"InitAlg", [&] { return proxy->InitAlg("", "", &ret); }},
      {"GetParam", [&] { return proxy->GetParam("", "", "", &param, &ret); }},
      {"QueryAblity", [&] { return proxy->QueryAblity("", "", &bret); }},
      {"unregisterListener", [&] { return proxy->unregisterListener(nullptr, 1); }},
      {"GetVersion", [&] { return proxy->GetVersion(&results); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    ndk::ScopedAStatus status = call();
    EXPECT_EQ(status.getExceptionCode(), EX_SERVICE_SPECIFIC);
    EXPECT_EQ(status.getServiceSpecificError(), 9);
  }
  // Checked once after the loop: the values are shared by all the calls, so a single write by any
  // of them shows here.
  EXPECT_EQ(ret, -99);
  EXPECT_TRUE(bret);
  EXPECT_EQ(param.handle1.ints, (std::vector<int32_t>{42}));
  EXPECT_EQ(results, (Versions{{"a", "b"}}));
}

TEST_F(ProxyTest, GetVersionResizesToTheCountAndReadsInPlace) {
  // Builds a reply with an array count and then the given elements. The count is separate from the
  // list so that a row can send -1, the mark of a null array, with nothing behind it.
  auto count_then = [](int32_t count, std::vector<std::function<void(AParcel*)>> elements) {
    return [count, elements](transaction_code_t, const AParcel*, AParcel* out) {
      WriteOkHeader(out);
      AParcel_writeInt32(out, count);
      for (const auto& e : elements) e(out);
      return STATUS_OK;
    };
  };
  auto element = [](std::string t1, std::string t2) {
    return [t1, t2](AParcel* out) {
      ndk::AParcel_writeData(out, OfflineAlgoVersionResult{t1, t2});
    };
  };
  // A marker of 0 where an element should start means "null", which is not allowed for the
  // elements of this list.
  auto zero_marker = [](AParcel* out) { AParcel_writeInt32(out, 0); };
  struct Case {
    const char* name;
    FakeFarSide::Handler reply;
    binder_status_t status;  // STATUS_OK: any failure the platform reports, or success
    bool failed;
    Versions after;
  };
  // Three distinct entries, so the result shows which slots were dropped, overwritten or left
  // alone.
  const Versions before = {{"a", "b"}, {"c", "d"}, {"e", "f"}};
  const Case cases[] = {
      {"null array", count_then(-1, {}), STATUS_OK, true, before},
      {"empty", count_then(0, {}), STATUS_OK, false, {}},
      {"one of three", count_then(1, {element("x", "y")}), STATUS_OK, false, {{"x", "y"}}},
      {"second element null",
       count_then(2, {element("x", "y"), zero_marker}),
       STATUS_UNEXPECTED_NULL,
       true,
       {{"x", "y"}, {"c", "d"}}},
      {"four, more than held",
       count_then(4, {element("1", ""), element("2", ""), element("3", ""), element("4", "")}),
       STATUS_OK,
       false,
       {{"1", ""}, {"2", ""}, {"3", ""}, {"4", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    far.set_handler(c.reply);
    // Each row works on its own copy, since the call resizes the list. For "second element null"
    // the three entries are cut to two, the first is read as {"x", "y"}, and the second fails on
    // its marker and keeps {"c", "d"}. The list is thus already changed when the error is
    // returned.
    Versions results = before;
    ndk::ScopedAStatus status = proxy->GetVersion(&results);
    EXPECT_EQ(!status.isOk(), c.failed);
    // The table uses STATUS_OK for "not pinned", so the null array row is tested through its
    // failed flag alone.
    if (c.status != STATUS_OK) {
      EXPECT_EQ(status.getStatus(), c.status);
    }
    EXPECT_EQ(results, c.after);
  }
}

TEST_F(ProxyTest, ListenerCallsSucceedOnTheStatusHeaderAlone) {
  // These calls have no outputs, so the proxy must not look for anything behind the header; a
  // further read would fail on this reply.
  far.set_handler(
      [](transaction_code_t, const AParcel*, AParcel* out) { return WriteOkHeader(out); });
  EXPECT_TRUE(proxy->registerListener(nullptr, 1, 2).isOk());
  EXPECT_TRUE(proxy->unregisterListener(nullptr, 2).isOk());
}

// Remembers the arguments it was given, by address, and answers service-specific 3.
class RecordingDefault : public IOfflineAlgoDefault {
 public:
  // Grows with every call until the test clears it, so a size of 1 proves that a call reached the
  // default exactly once.
  std::vector<std::string> ops;
  // Holds the arguments of the latest call alone. Equal addresses mean the default was given the
  // caller's own objects and not copies of them.
  std::vector<const void*> addresses;

  ndk::ScopedAStatus InitAlg(const std::string& s1, const std::string& s2, int32_t* r) override {
    return Note("InitAlg", {&s1, &s2, r});
  }
  ndk::ScopedAStatus DeInitAlg(const std::string& s1, const std::string& s2, int32_t* r) override {
    return Note("DeInitAlg", {&s1, &s2, r});
  }
  ndk::ScopedAStatus Process(const std::string& s1, const std::string& s2, VnOffLineAlgoData* d,
                             int32_t* r) override {
    return Note("Process", {&s1, &s2, d, r});
  }
  ndk::ScopedAStatus GetParam(const std::string& s1, const std::string& s2, const std::string& s3,
                              VnOffLineAlgoParam* p, int32_t* r) override {
    return Note("GetParam", {&s1, &s2, &s3, p, r});
  }
  ndk::ScopedAStatus SetParam(const std::string& s1, const std::string& s2, const std::string& s3,
                              VnOffLineAlgoParam* p, int32_t* r) override {
    return Note("SetParam", {&s1, &s2, &s3, p, r});
  }
  ndk::ScopedAStatus QueryAblity(const std::string& s1, const std::string& s2, bool* r) override {
    return Note("QueryAblity", {&s1, &s2, r});
  }
  ndk::ScopedAStatus registerListener(const std::shared_ptr<IOfflineAlgoListener>& l, int32_t v,
                                      int64_t id) override {
    // value and id are passed by value, so their addresses would prove nothing. They go into the
    // text instead: -4 and 1 << 33 become "registerListener:-4:8589934592".
    return Note("registerListener:" + std::to_string(v) + ":" + std::to_string(id), {&l});
  }
  ndk::ScopedAStatus unregisterListener(const std::shared_ptr<IOfflineAlgoListener>& l,
                                        int64_t id) override {
    return Note("unregisterListener:" + std::to_string(id), {&l});
  }
  ndk::ScopedAStatus GetVersion(Versions* results) override {
    return Note("GetVersion", {results});
  }

 private:
  ndk::ScopedAStatus Note(std::string op, std::vector<const void*> args) {
    ops.push_back(std::move(op));
    addresses = std::move(args);
    // The far side in the test answers with plain statuses, so a service-specific 3 can have come
    // from here alone.
    return ndk::ScopedAStatus::fromServiceSpecificError(3);
  }
};

TEST_F(ProxyTest, OnlyUnknownTransactionFallsBackAndTheDefaultGetsTheCallersOwnArguments) {
  auto fallback = ndk::SharedRefBase::make<RecordingDefault>();
  // The test keeps its own pointer to the default so that it can read the records while the proxy
  // calls it through the installed slot.
  ASSERT_TRUE(IOfflineAlgo::setDefaultImpl(fallback));
  const std::string s1 = "s1", s2 = "s2", s3 = "s3";
  VnOffLineAlgoData data;
  VnOffLineAlgoParam param;
  int32_t ret = 0;
  bool bret = false;
  Versions results;
  // Left empty on purpose: the address of this shared_ptr is compared, not what it points to.
  std::shared_ptr<IOfflineAlgoListener> listener;
  struct Case {
    const char* name;
    std::function<ndk::ScopedAStatus()> call;
    std::string op;
    std::vector<const void*> addresses;
  };
  const Case cases[] = {
      {"InitAlg", [&] { return proxy->InitAlg(s1, s2, &ret); }, "InitAlg", {&s1, &s2, &ret}},
      {"DeInitAlg", [&] { return proxy->DeInitAlg(s1, s2, &ret); }, "DeInitAlg", {&s1, &s2, &ret}},
      {"Process",
       [&] { return proxy->Process(s1, s2, &data, &ret); },
       "Process",
       {&s1, &s2, &data, &ret}},
      {"GetParam",
       [&] { return proxy->GetParam(s1, s2, s3, &param, &ret); },
       "GetParam",
       {&s1, &s2, &s3, &param, &ret}},
      {"SetParam",
       [&] { return proxy->SetParam(s1, s2, s3, &param, &ret); },
       "SetParam",
       {&s1, &s2, &s3, &param, &ret}},
      {"QueryAblity",
       [&] { return proxy->QueryAblity(s1, s2, &bret); },
       "QueryAblity",
       {&s1, &s2, &bret}},
      {"registerListener",
       [&] { return proxy->registerListener(listener, -4, 1ll << 33); },
       "registerListener:-4:8589934592",
       {&listener}},
      {"unregisterListener",
       [&] { return proxy->unregisterListener(listener, 6); },
       "unregisterListener:6",
       {&listener}},
      {"GetVersion", [&] { return proxy->GetVersion(&results); }, "GetVersion", {&results}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // First a failure of another kind, which must be returned as it is without reaching the
    // default. The check relies on ops being empty at the start of each round.
    far.set_handler([](auto, auto, auto) { return STATUS_DEAD_OBJECT; });
    EXPECT_EQ(proxy->InitAlg(s1, s2, &ret).getStatus(), STATUS_DEAD_OBJECT);
    EXPECT_TRUE(fallback->ops.empty());

    far.set_handler([](auto, auto, auto) { return STATUS_UNKNOWN_TRANSACTION; });
    ndk::ScopedAStatus status = c.call();
    EXPECT_EQ(status.getServiceSpecificError(), 3);
    // Fatal, because the next line reads ops[0].
    ASSERT_EQ(fallback->ops.size(), 1u);
    EXPECT_EQ(fallback->ops[0], c.op);
    EXPECT_EQ(fallback->addresses, c.addresses);
    // Needed for the next round, whose first check expects that nothing has been recorded.
    fallback->ops.clear();
  }
}

// Blocks its fallback InitAlg until released, so that the slot can be replaced under it.
class BlockingDefault : public IOfflineAlgoDefault {
 public:
  BlockingDefault(std::promise<void>* entered, std::shared_future<void> release,
                  std::shared_ptr<std::atomic<bool>> destroyed)
      : entered_(entered), release_(std::move(release)), destroyed_(std::move(destroyed)) {}
  // The flag is shared with the test, so it can still be read after this object is gone.
  ~BlockingDefault() override { *destroyed_ = true; }

  ndk::ScopedAStatus InitAlg(const std::string&, const std::string&, int32_t* ret) override {
    // Tells the test that the fallback is running, and only then blocks. A promise can be set
    // once, so an object of this class can serve a single InitAlg; a second would throw.
    entered_->set_value();
    release_.wait();
    *ret = 11;
    return ndk::ScopedAStatus::ok();
  }

 private:
  // Not owned: the promise belongs to the test and has to outlive the call.
  std::promise<void>* entered_;
  std::shared_future<void> release_;
  std::shared_ptr<std::atomic<bool>> destroyed_;
};

// The order of events is: the caller thread enters the old default and blocks, the test replaces
// the default, checks that the old one still exists, releases it, and after the join finds it
// destroyed.
TEST_F(ProxyTest, ReplacingTheDefaultWhileAFallbackRunsKeepsTheOldOneAliveUntilItReturns) {
  far.set_handler([](auto, auto, auto) { return STATUS_UNKNOWN_TRANSACTION; });
  std::promise<void> entered;
  std::promise<void> release;
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  // The object is passed on without keeping a pointer to it. A copy held by the test would keep it
  // alive, and destroyed would still be false at the end.
  ASSERT_TRUE(IOfflineAlgo::setDefaultImpl(ndk::SharedRefBase::make<BlockingDefault>(
      &entered, release.get_future().share(), destroyed)));

  int32_t ret = 0;
  std::thread caller([&] { EXPECT_TRUE(proxy->InitAlg("", "", &ret).isOk()); });
  // Without this wait the default might be replaced before the call reached it, and the new one
  // would answer instead.
  entered.get_future().wait();
  // Not an ASSERT: the caller is let go below either way.
  EXPECT_TRUE(IOfflineAlgo::setDefaultImpl(ndk::SharedRefBase::make<IOfflineAlgoDefault>()));
  EXPECT_FALSE(*destroyed);  // the running fallback still holds it
  // Has to happen on every path that started the thread: the join below would otherwise wait
  // forever, and leaving the test with the thread unjoined would end the process.
  release.set_value();
  caller.join();
  // After the join, the reference held by the running call is gone too, and it was the last one.
  EXPECT_TRUE(*destroyed);
  // The 11 is written by the old default, so the call finished in the object it had started in.
  EXPECT_EQ(ret, 11);
}

// Runs `check` in a fresh copy of this test binary, where no default has been installed, and
// fails unless it reports no mismatch.
void InFreshProcess(const std::function<std::string()>& check) {
  // What the statement does stays in the child process; just the exit code and the text on stderr
  // come back. The empty pattern accepts any text, so the exit code decides, and the mismatch is
  // there for the failure message. _Exit skips exit handlers and static destructors.
  EXPECT_EXIT(
      {
        std::string mismatch = check();
        std::fprintf(stderr, "%s", mismatch.c_str());
        std::_Exit(mismatch.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProxyWithoutDefaultTest, UnknownTransactionIsReturnedAndTouchesNothing) {
  // Mismatches are collected in a string instead of using EXPECT macros, because a failure
  // recorded in the child would not reach the test running in the parent.
  InFreshProcess([] {
    // The slot must be empty, or an unknown transaction would go to the default. The explicit
    // std::string gives both returns the same type, which a lambda without a declared return type
    // requires.
    if (IOfflineAlgo::getDefaultImpl() != nullptr) return std::string("a default is installed");
    FakeFarSide far(IOfflineAlgo::descriptor,
                    [](auto, auto, auto) { return STATUS_UNKNOWN_TRANSACTION; });
    auto proxy = ndk::SharedRefBase::make<BpOfflineAlgo>(far.binder());
    int32_t ret = -99;
    bool bret = true;
    VnOffLineAlgoData data;
    data.handle1 = MakeHandle({}, {42});
    Versions results = {{"a", "b"}};
    std::string mismatch;
    // Adds the name of each call that answered with another status, so one run lists all of them.
    auto expect_refused = [&](const char* name, const ndk::ScopedAStatus& status) {
      if (status.getStatus() != STATUS_UNKNOWN_TRANSACTION) mismatch += std::string(name) + " ";
    };
    expect_refused("InitAlg", proxy->InitAlg("", "", &ret));
    expect_refused("Process", proxy->Process("", "", &data, &ret));
    expect_refused("QueryAblity", proxy->QueryAblity("", "", &bret));
    expect_refused("registerListener", proxy->registerListener(nullptr, 0, 0));
    expect_refused("GetVersion", proxy->GetVersion(&results));
    // Looked at after all the calls, since each of them was given these same variables and none
    // may write to them.
    if (ret != -99 || !bret || data.handle1.ints != std::vector<int32_t>{42} ||
        results != Versions{{"a", "b"}}) {
      mismatch += "values touched";
    }
    return mismatch;
  });
}

}  // namespace
}  // namespace offlinealgo_test
