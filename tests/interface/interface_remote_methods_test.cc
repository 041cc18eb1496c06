// Every IOfflineAlgo method against a service in another process: the caller's values arrive,
// the results and in-out records come back, a service's error arrives intact and leaves every
// out-value as it was.
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgo.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgoListener.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "support/child_process.h"

namespace offlinealgo_test {
namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using ::aidl::android::hardware::common::NativeHandle;

// The refusal test compares both the code 7 and the message, so an error that loses either one on
// its way between the processes is noticed.
ndk::ScopedAStatus Refused() {
  return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(7, "refused on purpose");
}

// pread() reads from offset 0 without using or moving the file position, so this works right after
// MemfdWith() has left the position at the end, and the same buffer can be read again. Up to 256
// bytes come back; an empty file or a failed read gives an empty string.
std::string Contents(int fd) {
  char buf[256];
  ssize_t n = pread(fd, buf, sizeof(buf), 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The caller owns the descriptor that is returned. If memfd_create() fails, the write to -1 fails
// too and the result is again -1.
int MemfdWith(const std::string& text) {
  int fd = memfd_create("remote-methods", MFD_CLOEXEC);
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -1;
  return fd;
}

// Each method answers from its arguments in a way the caller can check; a first string of
// "fail" makes it refuse.
class EchoAlgo : public oa::BnOfflineAlgo {
 public:
  // The first length weighs 100 and the second 1, so swapped strings show: "abc" and "de" give
  // 302, the other way round 203.
  ndk::ScopedAStatus InitAlg(const std::string& a, const std::string& b, int32_t* ret) override {
    // Refuses before *ret is written, as the other methods do with their out-values.
    if (a == "fail") return Refused();
    *ret = static_cast<int32_t>(a.size() * 100 + b.size());
    return ndk::ScopedAStatus::ok();
  }
  // Same sum as InitAlg() but negated, so that a call that reached the wrong one of the two would
  // show: "a" and "bcdef" give -105.
  ndk::ScopedAStatus DeInitAlg(const std::string& a, const std::string& b, int32_t* ret) override {
    if (a == "fail") return Refused();
    *ret = -static_cast<int32_t>(a.size() * 100 + b.size());
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus Process(const std::string& a, const std::string& b,
                             oa::VnOffLineAlgoData* data, int32_t* ret) override {
    if (a == "fail") return Refused();
    // Reads handle1's buffer, answers in a new buffer in handle2, and appends a handle.
    if (data->handle1.fds.size() != 1) return Refused();
    // This descriptor is the service's own; reading "pixels" through it proves that the caller's
    // buffer itself came across, not just a number.
    std::string text = Contents(data->handle1.fds[0].get());
    std::vector<ndk::ScopedFileDescriptor> fds;
    // The vector entry takes ownership of the new memfd. For "blur", "s1" and a buffer of "pixels"
    // it holds "blur/s1:pixels".
    fds.emplace_back(MemfdWith(a + "/" + b + ":" + text));
    // Replaces handle2 as a whole; its single int is the length of the text read, 6 for "pixels".
    data->handle2 = NativeHandle(std::move(fds), {static_cast<int32_t>(text.size())});
    // Appended behind what the caller sent, so one incoming handle makes the returned count 2 and
    // puts the 42 at index 1.
    data->handles.emplace_back(std::vector<ndk::ScopedFileDescriptor>{}, std::vector<int32_t>{42});
    *ret = static_cast<int32_t>(data->handles.size());
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus GetParam(const std::string& a, const std::string& b, const std::string& c,
                              oa::VnOffLineAlgoParam* param, int32_t* ret) override {
    return Param(1, a, b, c, param, ret);
  }
  ndk::ScopedAStatus SetParam(const std::string& a, const std::string& b, const std::string& c,
                              oa::VnOffLineAlgoParam* param, int32_t* ret) override {
    return Param(2, a, b, c, param, ret);
  }
  ndk::ScopedAStatus QueryAblity(const std::string& a, const std::string& b, bool* ret) override {
    if (a == "fail") return Refused();
    *ret = a == b;
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus registerListener(const std::shared_ptr<oa::IOfflineAlgoListener>& listener,
                                      int32_t value, int64_t id) override {
    // There is no string argument to carry "fail", so the value -1 asks for the refusal.
    if (value == -1) return Refused();
    // Calls can arrive on different binder threads; this lock guards listener_, value_ and id_
    // together.
    std::lock_guard<std::mutex> lock(mu_);
    listener_ = listener;
    value_ = value;
    id_ = id;
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus unregisterListener(const std::shared_ptr<oa::IOfflineAlgoListener>& listener,
                                        int64_t id) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The null checks come first because both pointers are used below. The binders are compared,
    // not the interface pointers, since each call may wrap the same remote binder in another proxy
    // object.
    if (listener == nullptr || listener_ == nullptr || id != id_ ||
        listener->asBinder() != listener_->asBinder()) {
      return Refused();
    }
    // With listener_ empty, a second unregister with the same arguments is refused.
    listener_.reset();
    return ndk::ScopedAStatus::ok();
  }
  // Hands back what registerListener() stored, as text and in a fixed order, value first and id
  // second, which the caller relies on.
  ndk::ScopedAStatus GetVersion(std::vector<oa::OfflineAlgoVersionResult>* results) override {
    std::lock_guard<std::mutex> lock(mu_);
    results->clear();
    oa::OfflineAlgoVersionResult value;
    value.text1 = "value";
    value.text2 = std::to_string(value_);
    oa::OfflineAlgoVersionResult id;
    id.text1 = "id";
    id.text2 = std::to_string(id_);
    results->push_back(value);
    results->push_back(id);
    return ndk::ScopedAStatus::ok();
  }

 private:
  // `which` is 1 for GetParam() and 2 for SetParam(), so with two ints in handle1 they answer 1002
  // and 2002. handle2 gets the three string lengths, {1, 2, 3} for "a", "bb", "ccc", which would
  // expose swapped strings; handle1 stays as it came.
  ndk::ScopedAStatus Param(int32_t which, const std::string& a, const std::string& b,
                           const std::string& c, oa::VnOffLineAlgoParam* param, int32_t* ret) {
    if (a == "fail") return Refused();
    param->handle2.ints = {static_cast<int32_t>(a.size()), static_cast<int32_t>(b.size()),
                           static_cast<int32_t>(c.size())};
    *ret = which * 1000 + static_cast<int32_t>(param->handle1.ints.size());
    return ndk::ScopedAStatus::ok();
  }

  std::mutex mu_;
  std::shared_ptr<oa::IOfflineAlgoListener> listener_;
  int32_t value_ = 0;
  int64_t id_ = 0;
};

class RemoteMethods : public ::testing::Test {
 protected:
  // Starts a fresh service process for each test and connects to it over one end of a socket pair.
  // The child uses its end as descriptor 3.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    child_ = testing_support::ChildProcess::Spawn("EchoAlgoService", {}, {fds[1]});
    // The child has its own copy. Keeping this one open would hide the child's exit, since the
    // socket would still have a holder at that end.
    close(fds[1]);
    AIBinder* binder = nullptr;
    ASSERT_EQ(ABinderHost_connectSocket(fds[0], 10000, &binder), STATUS_OK);
    // SpAIBinder takes over the strong reference that connecting returned, so no separate release
    // is needed.
    service_ = oa::IOfflineAlgo::fromBinder(ndk::SpAIBinder(binder));
    ASSERT_NE(service_, nullptr);
    // A local object would pass the tests without any call leaving this process.
    ASSERT_TRUE(service_->isRemote());
  }

  // Members are destroyed in reverse order, so service_ lets go of its proxy while child_ still
  // exists.
  testing_support::ChildProcess child_;
  std::shared_ptr<oa::IOfflineAlgo> service_;
};

TEST_F(RemoteMethods, EveryMethodCarriesTheCallersValuesThereAndTheResultsBack) {
  int32_t ret = 0;
  ASSERT_TRUE(service_->InitAlg("abc", "de", &ret).isOk());
  EXPECT_EQ(ret, 302);
  ASSERT_TRUE(service_->DeInitAlg("a", "bcdef", &ret).isOk());
  EXPECT_EQ(ret, -105);

  oa::VnOffLineAlgoData data;
  std::vector<ndk::ScopedFileDescriptor> in;
  in.emplace_back(MemfdWith("pixels"));
  data.handle1 = NativeHandle(std::move(in), {1, 2, 3});
  data.handles.emplace_back(std::vector<ndk::ScopedFileDescriptor>{}, std::vector<int32_t>{7});
  ASSERT_TRUE(service_->Process("blur", "s1", &data, &ret).isOk());
  EXPECT_EQ(ret, 2);
  ASSERT_EQ(data.handles.size(), 2u);
  EXPECT_EQ(data.handles[1].ints, std::vector<int32_t>{42});
  ASSERT_EQ(data.handle1.fds.size(), 1u);  // came back too, still readable here
  EXPECT_EQ(Contents(data.handle1.fds[0].get()), "pixels");
  ASSERT_EQ(data.handle2.fds.size(), 1u);
  EXPECT_EQ(Contents(data.handle2.fds[0].get()), "blur/s1:pixels");
  EXPECT_EQ(data.handle2.ints, std::vector<int32_t>{6});

  for (bool get : {true, false}) {
    oa::VnOffLineAlgoParam param;
    param.handle1.ints = {9, 9};
    ndk::ScopedAStatus st = get ? service_->GetParam("a", "bb", "ccc", &param, &ret)
                                : service_->SetParam("a", "bb", "ccc", &param, &ret);
    ASSERT_TRUE(st.isOk());
    EXPECT_EQ(ret, (get ? 1000 : 2000) + 2);
    EXPECT_EQ(param.handle2.ints, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(param.handle1.ints, (std::vector<int32_t>{9, 9}));
  }

  bool able = false;
  ASSERT_TRUE(service_->QueryAblity("x", "x", &able).isOk());
  EXPECT_TRUE(able);
  ASSERT_TRUE(service_->QueryAblity("x", "y", &able).isOk());
  EXPECT_FALSE(able);

  auto listener = ndk::SharedRefBase::make<oa::BnOfflineAlgoListener>();
  // 2^40 + 5 does not fit in 32 bits; an id cut short on the way would come back as 5.
  const int64_t id = (int64_t{1} << 40) + 5;
  ASSERT_TRUE(service_->registerListener(listener, -3, id).isOk());
  // Starts with five entries so that a size of 2 shows the reply replaced them.
  std::vector<oa::OfflineAlgoVersionResult> results(5);
  ASSERT_TRUE(service_->GetVersion(&results).isOk());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].text2, "-3");
  EXPECT_EQ(results[1].text2, std::to_string(id));
  // The same listener reaches the service as the same binder.
  EXPECT_TRUE(service_->unregisterListener(listener, id).isOk());
  EXPECT_FALSE(service_->unregisterListener(listener, id).isOk());
}

TEST_F(RemoteMethods, ARefusalArrivesIntactAndLeavesEveryOutValueAlone) {
  auto check = [](const ndk::ScopedAStatus& st) {
    EXPECT_EQ(st.getExceptionCode(), EX_SERVICE_SPECIFIC);
    EXPECT_EQ(st.getServiceSpecificError(), 7);
    EXPECT_STREQ(st.getMessage(), "refused on purpose");
  };
  // Had the service not refused, InitAlg() would have answered 400 here, so 1234 can only be the
  // caller's own value.
  int32_t ret = 1234;
  check(service_->InitAlg("fail", "", &ret));
  check(service_->DeInitAlg("fail", "", &ret));
  EXPECT_EQ(ret, 1234);

  oa::VnOffLineAlgoData data;
  std::vector<ndk::ScopedFileDescriptor> in;
  in.emplace_back(MemfdWith("keep"));
  // Noted before the move into handle1. A record decoded from a reply would carry a new descriptor
  // number, so the same number shows that nothing was written over.
  const int fd_number = in[0].get();
  data.handle1 = NativeHandle(std::move(in), {5});
  check(service_->Process("fail", "", &data, &ret));
  EXPECT_EQ(ret, 1234);
  ASSERT_EQ(data.handle1.fds.size(), 1u);
  EXPECT_EQ(data.handle1.fds[0].get(), fd_number);  // the caller's own descriptor, untouched
  EXPECT_EQ(data.handle1.ints, std::vector<int32_t>{5});
  EXPECT_TRUE(data.handles.empty());

  oa::VnOffLineAlgoParam param;
  param.handle2.ints = {8};
  check(service_->GetParam("fail", "", "", &param, &ret));
  check(service_->SetParam("fail", "", "", &param, &ret));
  EXPECT_EQ(param.handle2.ints, std::vector<int32_t>{8});
  EXPECT_EQ(ret, 1234);

  // Starts true so that a reset to false on the error path would show.
  bool able = true;
  check(service_->QueryAblity("fail", "fail", &able));
  EXPECT_TRUE(able);
  check(service_->registerListener(nullptr, -1, 0));
}

}  // namespace
}  // namespace offlinealgo_test

// The service process. The context object is set before connecting, because it is what the parent
// receives as its binder from the other end of the socket.
TEST_CHILD(EchoAlgoService) {
  auto algo = ndk::SharedRefBase::make<offlinealgo_test::EchoAlgo>();
  ndk::SpAIBinder binder = algo->asBinder();
  if (ABinderHost_setContextObject(binder.get()) != STATUS_OK) return 1;
  ABinderProcess_startThreadPool();
  AIBinder* parent = nullptr;
  if (ABinderHost_connectSocket(3, 10000, &parent) != STATUS_OK) return 1;
  // Connecting also yields a reference to the parent's object; the service has no use for it and
  // releases it.
  AIBinder_decStrong(parent);
  // Calls are served on the pool's threads. Waiting here keeps `algo` and `binder` alive until a
  // signal ends the process.
  pause();
  return 0;
}
