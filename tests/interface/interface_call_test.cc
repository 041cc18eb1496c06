// A proxy on a real stub in the same process: the proxy's requests and the dispatch's replies
// agree for every method, descriptors travel both ways, many threads share one proxy.
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgoListener.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/BpOfflineAlgo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "interface/parcel_util.h"
#include "interface/recording_algo.h"
#include "support/child_process.h"
#include "support/proc_self.h"

namespace offlinealgo_test {
namespace {

using ::aidl::vendor::vaurn::hardware::offlinealgo::BnOfflineAlgoListener;
using ::aidl::vendor::vaurn::hardware::offlinealgo::BpOfflineAlgo;
using ::aidl::vendor::vaurn::hardware::offlinealgo::IOfflineAlgo;
using Versions = std::vector<OfflineAlgoVersionResult>;

// Each test gets a fresh service and a proxy that transacts on the service's own binder. Both ends
// live in one process, so a call has been marshalled, dispatched and answered by the time it
// returns, and the test can inspect `algo` straight afterwards.
class CallTest : public ::testing::Test {
 protected:
  // Must stay declared above `proxy`, whose initializer calls `algo->asBinder()`: members are
  // initialized in declaration order.
  std::shared_ptr<RecordingAlgo> algo = ndk::SharedRefBase::make<RecordingAlgo>();
  // Built directly: fromBinder would hand back the local object itself.
  std::shared_ptr<IOfflineAlgo> proxy = ndk::SharedRefBase::make<BpOfflineAlgo>(algo->asBinder());
};

TEST_F(CallTest, EveryMethodArrivesWithTheCallersValuesAndAnswersBack) {
  algo->int_return = -123;
  algo->bool_return = true;
  algo->versions = {{"1.0", "alpha"}, {"", "beta"}};
  // Reads handle1 and writes handle2, so one call covers both directions: 41 goes in and 42 has to
  // come back in the caller's record.
  algo->on_data = [](VnOffLineAlgoData* data) { data->handle2.ints = {data->handle1.ints[0] + 1}; };
  algo->on_param = [](VnOffLineAlgoParam* param) { param->handle1.ints.push_back(9); };
  auto listener = ndk::SharedRefBase::make<BnOfflineAlgoListener>();

  int32_t ret = 0;
  EXPECT_TRUE(proxy->InitAlg("init", "x", &ret).isOk());
  EXPECT_EQ(ret, -123);
  // Cleared before each call, so that the -123 seen afterwards can't be left over from the
  // previous one.
  ret = 0;
  EXPECT_TRUE(proxy->DeInitAlg("", "y", &ret).isOk());
  EXPECT_EQ(ret, -123);

  VnOffLineAlgoData data;
  data.handle1 = MakeHandle({}, {41});
  ret = 0;
  EXPECT_TRUE(proxy->Process("p", "q", &data, &ret).isOk());
  EXPECT_EQ(ret, -123);
  EXPECT_EQ(data.handle2.ints, (std::vector<int32_t>{42}));

  // GetParam runs first and SetParam second, which fixes them as calls 3 and 4 in the recorded
  // list. Each starts from {1}, and the 9 appended by the hook has to return to the caller as {1,
  // 9}.
  for (bool get : {true, false}) {
    VnOffLineAlgoParam param;
    param.handle1 = MakeHandle({}, {1});
    ret = 0;
    ndk::ScopedAStatus status = get ? proxy->GetParam("a", "b", "c", &param, &ret)
                                    : proxy->SetParam("a", "b", "c", &param, &ret);
    EXPECT_TRUE(status.isOk());
    EXPECT_EQ(ret, -123);
    EXPECT_EQ(param.handle1.ints, (std::vector<int32_t>{1, 9}));
  }

  bool bret = false;
  EXPECT_TRUE(proxy->QueryAblity("cap", "", &bret).isOk());
  EXPECT_TRUE(bret);
  EXPECT_TRUE(proxy->registerListener(listener, INT32_MIN, INT64_MAX).isOk());
  EXPECT_TRUE(proxy->unregisterListener(nullptr, INT64_MIN).isOk());
  // Three stale entries against the two that the service returns: the result has to replace the
  // vector, since appending to it or overwriting only its front would leave "old" entries behind.
  Versions results = {{"old", "old"}, {"old", "old"}, {"old", "old"}};
  EXPECT_TRUE(proxy->GetVersion(&results).isOk());
  EXPECT_EQ(results, algo->versions);

  std::vector<RecordingAlgo::Call> calls = algo->calls();
  ASSERT_EQ(calls.size(), 9u);
  // Covers the first six calls, the ones that take strings. The loop below therefore compares
  // `strs` only while i < 6.
  const std::vector<std::vector<std::string>> strs = {
      {"init", "x"}, {"", "y"}, {"p", "q"}, {"a", "b", "c"}, {"a", "b", "c"}, {"cap", ""}};
  const char* ops[] = {"InitAlg",          "DeInitAlg",          "Process",
                       "GetParam",         "SetParam",           "QueryAblity",
                       "registerListener", "unregisterListener", "GetVersion"};
  for (size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(ops[i]);
    EXPECT_EQ(calls[i].op, ops[i]);
    if (i < strs.size()) {
      EXPECT_EQ(calls[i].strs, strs[i]);
    }
  }
  EXPECT_EQ(calls[6].listener, listener);  // the local object itself
  EXPECT_EQ(calls[6].value, INT32_MIN);
  EXPECT_EQ(calls[6].id, INT64_MAX);
  EXPECT_EQ(calls[7].listener, nullptr);
  EXPECT_EQ(calls[7].id, INT64_MIN);
}

// The hook changes the service's copy to {0}, but a refused call hands back no results, so the
// caller still holds {5} and 77.
TEST_F(CallTest, RefusedProcessLeavesTheCallersDataAndReturnValue) {
  algo->status = [] { return ndk::ScopedAStatus::fromServiceSpecificError(12); };
  algo->on_data = [](VnOffLineAlgoData* data) { data->handle1.ints = {0}; };
  VnOffLineAlgoData data;
  data.handle1 = MakeHandle({}, {5});
  int32_t ret = 77;
  EXPECT_EQ(proxy->Process("", "", &data, &ret).getServiceSpecificError(), 12);
  EXPECT_EQ(ret, 77);
  EXPECT_EQ(data.handle1.ints, (std::vector<int32_t>{5}));
}

TEST_F(CallTest, DescriptorsTravelBothWaysAndNoneIsLeaked) {
  int in_pipe[2];
  int out_pipe[2];
  ASSERT_EQ(pipe(in_pipe), 0);
  ASSERT_EQ(pipe(out_pipe), 0);
  // Counted once both pipes are open, so their four descriptors are part of the baseline.
  const int baseline = testing_support::CountOpenFds();
  {
    algo->on_data = [&](VnOffLineAlgoData* data) {
      ASSERT_EQ(data->handle1.fds.size(), 1u);
      // A descriptor that went through a parcel is a duplicate with its own number, so the
      // comparison is by file and not by number.
      EXPECT_TRUE(SameFile(data->handle1.fds[0].get(), in_pipe[0]));
      // The -1 is an entry without a file. It has to keep its place in the list, so the caller
      // expects two entries and not one.
      data->handles.push_back(MakeHandle({out_pipe[1], -1}, {3}));
    };
    VnOffLineAlgoData data;
    data.handle1 = MakeHandle({in_pipe[0]}, {});
    int32_t ret = 0;
    ASSERT_TRUE(proxy->Process("", "", &data, &ret).isOk());
    ASSERT_EQ(data.handle1.fds.size(), 1u);
    EXPECT_TRUE(SameFile(data.handle1.fds[0].get(), in_pipe[0]));
    ASSERT_EQ(data.handles.size(), 1u);
    ASSERT_EQ(data.handles[0].fds.size(), 2u);
    EXPECT_TRUE(SameFile(data.handles[0].fds[0].get(), out_pipe[1]));
    EXPECT_EQ(data.handles[0].fds[1].get(), -1);
  }
  // The record and the parcels of the call are gone here; a count above the baseline would mean a
  // copy was left open, one below it that an original was closed.
  EXPECT_EQ(testing_support::CountOpenFds(), baseline);
  for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) close(fd);
}

TEST_F(CallTest, ManyThreadsShareOneProxy) {
  algo->int_return = 3;
  algo->versions = {{"v", "w"}};
  constexpr int kThreads = 8;
  constexpr int kCalls = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. The rest may be captured by
    // reference, as the threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int n = 0; n < kCalls; ++n) {
        VnOffLineAlgoData data;
        // The pair {t, n} is different for each Process call, so a reply delivered to the wrong
        // thread would show up in the comparison below.
        data.handle1 = MakeHandle({}, {t, n});
        int32_t ret = 0;
        EXPECT_TRUE(proxy->Process(std::to_string(t), std::to_string(n), &data, &ret).isOk());
        EXPECT_EQ(ret, 3);
        EXPECT_EQ(data.handle1.ints, (std::vector<int32_t>{t, n}));
        Versions results;
        EXPECT_TRUE(proxy->GetVersion(&results).isOk());
        EXPECT_EQ(results, algo->versions);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Each round makes two calls, Process and GetVersion: 2 * 8 * 50 = 800 records, none lost to
  // concurrent recording.
  EXPECT_EQ(algo->calls().size(), size_t{2 * kThreads * kCalls});
}

}  // namespace
}  // namespace offlinealgo_test
