// The interfaces between real processes: a child serves one object as its context object on
// a socketpair, the test talks to it through the typed proxies.
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgoCallback.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgoListener.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/BpOfflineAlgo.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgoCallback.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "interface/meta_constants.h"
#include "interface/parcel_util.h"
#include "interface/recording_algo.h"
#include "support/child_process.h"
#include "support/proc_self.h"
#include "support/wait_until.h"

namespace offlinealgo_test {
namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;

// The service the "algo" child runs. Process echoes or swaps descriptors; the listener calls
// check what arrived and answer a bit mask of what was wrong as a service-specific error.
class ChildAlgo : public RecordingAlgo {
 public:
  // The values are separate bits, so one answer can report several faults at once: a wrong version
  // and a wrong hash give 4 | 8 = 12. kEmpty is returned on its own, because nothing else can be
  // checked without a listener.
  enum ListenerFault {
    kEmpty = 1,
    kNotRemote = 2,
    kBadVersion = 4,
    kBadHash = 8,
    kBadValues = 16,
    kSameProxyObject = 32,
    kOtherBinder = 64,
  };

  // Any str1 other than "fds" takes the summing path. There {2, 3} in handle1 gives a result of 5
  // and a copy of both integers in handle2, while handle1 travels back unchanged.
  ndk::ScopedAStatus Process(const std::string& str1, const std::string&, VnOffLineAlgoData* data,
                             int32_t* ret) override {
    if (str1 == "fds") {
      // Reads what handle1's descriptor carries; answers a new pipe in handle2 holding
      // "child:" and that text, and drops the received descriptor.
      if (data->handle1.fds.size() != 1) return ndk::ScopedAStatus::fromServiceSpecificError(1);
      // One read takes at most 64 bytes, so the answer is at most 6 + 64 = 70 bytes. That fits in
      // a new, empty pipe, and the write below cannot block although nobody is reading yet.
      char buf[64];
      ssize_t n = read(data->handle1.fds[0].get(), buf, sizeof(buf));
      if (n < 0) return ndk::ScopedAStatus::fromServiceSpecificError(2);
      std::string text = "child:" + std::string(buf, static_cast<size_t>(n));
      int p[2];
      if (pipe(p) != 0) return ndk::ScopedAStatus::fromServiceSpecificError(3);
      (void)!write(p[1], text.data(), text.size());
      // With the write end closed here, a reader on the other side meets end of file after the
      // text, and this process keeps no descriptor of the new pipe beyond the one it sends.
      close(p[1]);
      std::vector<ndk::ScopedFileDescriptor> fds;
      // The scoped descriptor takes ownership of p[0], so it is closed along with the data and
      // needs no close here.
      fds.emplace_back(p[0]);
      data->handle2 = ::aidl::android::hardware::common::NativeHandle(std::move(fds), {});
      // data goes both ways, so a handle1 left in place would be sent back to the caller.
      // Assigning an empty handle also closes the received descriptor.
      data->handle1 = ::aidl::android::hardware::common::NativeHandle();
      *ret = static_cast<int32_t>(n);
      return ndk::ScopedAStatus::ok();
    }
    int32_t sum = 0;
    for (int32_t v : data->handle1.ints) sum += v;
    data->handle2.ints = data->handle1.ints;
    *ret = sum;
    return ndk::ScopedAStatus::ok();
  }

  ndk::ScopedAStatus registerListener(const std::shared_ptr<IOfflineAlgoListener>& listener,
                                      int32_t value, int64_t id) override {
    int faults = 0;
    // This has to come first, since every later check calls through the listener.
    if (listener == nullptr) return ndk::ScopedAStatus::fromServiceSpecificError(kEmpty);
    if (!listener->isRemote()) faults |= kNotRemote;
    // Both queries call back into the client while it waits for this call's reply.
    int32_t version = 0;
    std::string hash;
    // A query that fails counts the same as a wrong answer. The || keeps version from being
    // compared unless the call succeeded.
    if (!listener->getInterfaceVersion(&version).isOk() || version != 1) faults |= kBadVersion;
    if (!listener->getInterfaceHash(&hash).isOk() || hash != kHash) faults |= kBadHash;
    // These must match what the test sends. The id needs more than 32 bits: cut down to 32, 1 <<
    // 40 would become 0 and be reported as kBadValues.
    if (value != -3 || id != (int64_t{1} << 40)) faults |= kBadValues;
    {
      // The lock is taken after the calls into the client, so it is not held across a transaction.
      // The proxy is kept even when faults were found, which lets unregisterListener compare
      // against it.
      std::lock_guard<std::mutex> lock(mutex_);
      registered_ = listener;
    }
    return faults == 0 ? ndk::ScopedAStatus::ok()
                       : ndk::ScopedAStatus::fromServiceSpecificError(faults);
  }

  ndk::ScopedAStatus unregisterListener(const std::shared_ptr<IOfflineAlgoListener>& listener,
                                        int64_t) override {
    std::shared_ptr<IOfflineAlgoListener> registered;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Moving out leaves registered_ empty, so a second unregister without a new registration
      // answers kEmpty. The old proxy is released when the local goes out of scope, after the lock
      // is gone.
      registered = std::move(registered_);
    }
    if (listener == nullptr || registered == nullptr) {
      return ndk::ScopedAStatus::fromServiceSpecificError(kEmpty);
    }
    int faults = 0;
    // No table of proxies: the binder, not the proxy object, names the listener.
    if (listener == registered) faults |= kSameProxyObject;
    // Two proxies made for the same client object hold the same binder, which makes this the
    // comparison that identifies a listener.
    if (listener->asBinder() != registered->asBinder()) faults |= kOtherBinder;
    return faults == 0 ? ndk::ScopedAStatus::ok()
                       : ndk::ScopedAStatus::fromServiceSpecificError(faults);
  }

 private:
  // Guards registered_, since calls may arrive on different threads of the pool.
  std::mutex mutex_;
  std::shared_ptr<IOfflineAlgoListener> registered_;
};

// A child process serving one object, of the kind its mode names, on a socketpair.
class ServiceChild {
 public:
  // Any failure on the way leaves binder_ null instead of throwing, so a test has to check the
  // binder, or the proxy made from it, before using it.
  explicit ServiceChild(const char* mode) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
    child_ = testing_support::ChildProcess::Spawn("InterfaceService", {mode}, {fds[1]});
    // The parent must drop its copy of the child's end. While it stayed open, the socket would
    // still have a living peer after the child died and no hang-up would be seen.
    close(fds[1]);
    AIBinder* binder = nullptr;
    // set() takes over the reference that connectSocket handed out, so there is no decStrong to
    // match it.
    if (ABinderHost_connectSocket(fds[0], 10000, &binder) == STATUS_OK) binder_.set(binder);
  }
  const ndk::SpAIBinder& binder() const { return binder_; }
  testing_support::ChildProcess& process() { return child_; }

 private:
  // Members are destroyed in reverse order, so the binder is released before the child process
  // object goes away. Keep child_ first.
  testing_support::ChildProcess child_;
  ndk::SpAIBinder binder_;
};

TEST(ProcessTest, ListenerAndCallbackObjectsAnswerProxiesInAnotherProcess) {
  const std::string modes[] = {"listener", "callback"};
  for (const std::string& mode : modes) {
    SCOPED_TRACE(mode);
    ServiceChild child(mode.c_str());
    ASSERT_NE(child.binder().get(), nullptr);
    // Held as the common base class so that the checks after the branches can treat both kinds of
    // proxy alike.
    std::shared_ptr<ndk::ICInterface> first;
    std::shared_ptr<ndk::ICInterface> second;
    auto check = [&](auto proxy) {
      ASSERT_NE(proxy, nullptr);
      EXPECT_TRUE(proxy->isRemote());
      int32_t version = 0;
      std::string hash;
      EXPECT_TRUE(proxy->getInterfaceVersion(&version).isOk());
      EXPECT_TRUE(proxy->getInterfaceHash(&hash).isOk());
      EXPECT_EQ(version, 1);
      EXPECT_EQ(hash, kHash);
    };
    if (mode == "listener") {
      auto a = oa::IOfflineAlgoListener::fromBinder(child.binder());
      auto b = oa::IOfflineAlgoListener::fromBinder(child.binder());
      check(a);
      first = a;
      second = b;
      // The remote object answers to another interface's descriptor, so the cast gives null
      // instead of a proxy whose calls the object would misread.
      EXPECT_EQ(oa::IOfflineAlgoCallback::fromBinder(child.binder()), nullptr);
    } else {
      auto a = oa::IOfflineAlgoCallback::fromBinder(child.binder());
      auto b = oa::IOfflineAlgoCallback::fromBinder(child.binder());
      check(a);
      first = a;
      second = b;
      EXPECT_EQ(oa::IOfflineAlgoListener::fromBinder(child.binder()), nullptr);
    }
    EXPECT_EQ(oa::IOfflineAlgo::fromBinder(child.binder()), nullptr);
    EXPECT_NE(first, second);  // one new proxy per call
    EXPECT_EQ(first->asBinder(), second->asBinder());

    // Code 1 is InitAlg on IOfflineAlgo, but these objects have no such call and must refuse it as
    // unknown.
    Reply refused = Send(child.binder(), 1);
    EXPECT_EQ(refused.rc, STATUS_UNKNOWN_TRANSACTION);
  }
}

TEST(ProcessTest, RemoteAlgoComesBackAsAProxyThatAnswersVersionAndHash) {
  ServiceChild child("algo-pool");
  ASSERT_NE(child.binder().get(), nullptr);
  std::shared_ptr<oa::IOfflineAlgo> proxy = oa::IOfflineAlgo::fromBinder(child.binder());
  ASSERT_NE(proxy, nullptr);
  EXPECT_TRUE(proxy->isRemote());
  EXPECT_NE(oa::IOfflineAlgo::fromBinder(child.binder()), proxy);
  // The second round must give the same answers as the first, whether or not the proxy remembers
  // them.
  for (int round = 0; round < 2; ++round) {
    int32_t version = 0;
    std::string hash;
    EXPECT_TRUE(proxy->getInterfaceVersion(&version).isOk());
    EXPECT_TRUE(proxy->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(version, 1);
    EXPECT_EQ(hash, kHash);
  }
}

TEST(ProcessTest, ProcessCarriesDescriptorsToTheServiceAndBack) {
  ServiceChild child("algo-pool");
  std::shared_ptr<oa::IOfflineAlgo> proxy = oa::IOfflineAlgo::fromBinder(child.binder());
  ASSERT_NE(proxy, nullptr);
  int32_t version = 0;
  // Descriptors opened while the connection is set up must already exist when the baseline is
  // taken, or they would look like a leak at the end.
  ASSERT_TRUE(proxy->getInterfaceVersion(&version).isOk());  // the session is up
  const int baseline = testing_support::SettledOpenFdCount();
  {
    // The inner scope ends the life of data and status before the count, which closes the
    // descriptor received in handle2.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "hello", 5), 5);
    close(p[1]);
    VnOffLineAlgoData data;
    data.handle1 = MakeHandle({p[0]}, {});
    // The handle is still sent after this close, so it has to hold a descriptor of its own.
    // Leaving p[0] open would keep the count one above the baseline.
    close(p[0]);
    int32_t ret = 0;
    ndk::ScopedAStatus status = proxy->Process("fds", "", &data, &ret);
    ASSERT_TRUE(status.isOk()) << status.getDescription();
    EXPECT_EQ(ret, 5);
    EXPECT_TRUE(data.handle1.fds.empty());
    ASSERT_EQ(data.handle2.fds.size(), 1u);
    char buf[64];
    ssize_t n = read(data.handle2.fds[0].get(), buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "child:hello");
  }
  // Polled instead of compared once, which gives closes that finish after the reply time to show.
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    return testing_support::CountOpenFds() == baseline;
  })) << testing_support::CountOpenFds()
      << " vs " << baseline;
}

// The client starts no thread pool: the service's queries to the listener run on the thread
// that waits for registerListener's reply.
TEST(ProcessTest, ServiceQueriesARegisteredListenerBackInTheWaitingClient) {
  // With a pool running, the service's queries could be served by a pool thread, and success would
  // say nothing about the waiting thread.
  ASSERT_FALSE(ABinderProcess_isThreadPoolStarted());
  ServiceChild child("algo-pool");
  std::shared_ptr<oa::IOfflineAlgo> proxy = oa::IOfflineAlgo::fromBinder(child.binder());
  ASSERT_NE(proxy, nullptr);
  auto listener = ndk::SharedRefBase::make<oa::BnOfflineAlgoListener>();
  ndk::ScopedAStatus registered = proxy->registerListener(listener, -3, int64_t{1} << 40);
  EXPECT_TRUE(registered.isOk()) << "faults " << registered.getServiceSpecificError();
  // The same listener is sent a second time, so the service builds a second proxy and compares it
  // with the stored one.
  ndk::ScopedAStatus unregistered = proxy->unregisterListener(listener, 0);
  EXPECT_TRUE(unregistered.isOk()) << "faults " << unregistered.getServiceSpecificError();
  // An empty listener travels as a null binder and reaches the service as such.
  EXPECT_EQ(proxy->registerListener(nullptr, -3, 0).getServiceSpecificError(), ChildAlgo::kEmpty);
}

TEST(ProcessTest, EightThreadsCallProcessOnOneProxy) {
  ServiceChild child("algo-pool");
  std::shared_ptr<oa::IOfflineAlgo> proxy = oa::IOfflineAlgo::fromBinder(child.binder());
  ASSERT_NE(proxy, nullptr);
  constexpr int kThreads = 8;
  constexpr int kCalls = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The captured proxy
    // outlives them, as they are joined before the test returns.
    threads.emplace_back([&, t] {
      for (int n = 0; n < kCalls; ++n) {
        VnOffLineAlgoData data;
        data.handle1 = MakeHandle({}, {t, n, 1000});
        int32_t ret = 0;
        ndk::ScopedAStatus status = proxy->Process("sum", "", &data, &ret);
        EXPECT_TRUE(status.isOk());
        EXPECT_EQ(ret, t + n + 1000);
        // The sum alone cannot tell replies apart: t = 1, n = 0 and t = 0, n = 1 both give 1001.
        // The echoed integers show that each thread got its own reply.
        EXPECT_EQ(data.handle2.ints, (std::vector<int32_t>{t, n, 1000}));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

TEST(ProcessTest, CallsToADeadServiceFailWithoutTouchingValuesOrFallingBack) {
  ServiceChild child("algo-nopool");
  std::shared_ptr<oa::IOfflineAlgo> proxy = oa::IOfflineAlgo::fromBinder(child.binder());
  ASSERT_NE(proxy, nullptr);
  int32_t ret = -1;
  VnOffLineAlgoData data;
  data.handle1 = MakeHandle({}, {2, 3});
  ASSERT_TRUE(proxy->Process("sum", "", &data, &ret).isOk());  // served by a joined thread
  EXPECT_EQ(ret, 5);

  child.process().Kill(SIGKILL);
  // Waiting for the exit makes sure the next call meets a dead process and not one that is still
  // being killed.
  child.process().Wait();
  ASSERT_TRUE(
      oa::IOfflineAlgo::setDefaultImpl(ndk::SharedRefBase::make<oa::IOfflineAlgoDefault>()));
  ret = -1;
  // A service that still answered would set ret to 9, so finding -1 afterwards shows that nothing
  // was written.
  data.handle1.ints = {9};
  ndk::ScopedAStatus status = proxy->Process("sum", "", &data, &ret);
  EXPECT_EQ(status.getStatus(), STATUS_DEAD_OBJECT);  // not the default's -74
  EXPECT_EQ(ret, -1);
  EXPECT_EQ(data.handle1.ints, (std::vector<int32_t>{9}));
}

}  // namespace
}  // namespace offlinealgo_test

// The child: serve one object of the kind argv[1] names as the context object on fd 3.
TEST_CHILD(InterfaceService) {
  namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
  const std::string mode = argc > 1 ? argv[1] : "";
  std::shared_ptr<ndk::ICInterface> object;
  // Modes other than these two, "algo-pool" and "algo-nopool" among them, are served by ChildAlgo.
  if (mode == "listener") {
    object = ndk::SharedRefBase::make<oa::BnOfflineAlgoListener>();
  } else if (mode == "callback") {
    object = ndk::SharedRefBase::make<oa::BnOfflineAlgoCallback>();
  } else {
    object = ndk::SharedRefBase::make<offlinealgo_test::ChildAlgo>();
  }
  ndk::SpAIBinder binder = object->asBinder();
  // The context object has to be in place before the socket is connected, because the parent asks
  // for it as soon as the session starts.
  if (ABinderHost_setContextObject(binder.get()) != STATUS_OK) return 1;
  const bool pool = mode != "algo-nopool";
  if (pool) ABinderProcess_startThreadPool();
  AIBinder* parent = nullptr;
  if (ABinderHost_connectSocket(3, 10000, &parent) != STATUS_OK) return 1;
  // The parent's object is not used here, so the reference from connectSocket is given back at
  // once.
  AIBinder_decStrong(parent);
  if (!pool) {
    // Without a pool, the main thread itself serves the calls.
    ABinderProcess_joinThreadPool();
    return 0;
  }
  // The pool threads do the serving; returning from here would end the process and the service
  // with it.
  pause();
  return 0;
}
